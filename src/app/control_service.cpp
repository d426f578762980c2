#include "app/control_service.h"

#include <nlohmann/json.hpp>

#include "app/app_controller.h"
#include "app/instance_status.h"

namespace deskwave {
namespace {

std::string dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorAnswer(const std::string& message) { return dump({{"error", message}}); }

}  // namespace

std::shared_ptr<ControlService> ControlService::create(Runtime runtime, std::weak_ptr<AppController> controller,
                                                       Options options) {
  return std::shared_ptr<ControlService>(
      new ControlService(std::move(runtime), std::move(controller), std::move(options)));
}

void ControlService::handle(const std::string& request, Reply reply) {
  const auto json = nlohmann::json::parse(request, nullptr, false);
  const auto name = json.is_object() ? json.find("request") : json.end();
  if (!json.is_object() || name == json.end() || !name->is_string()) {
    reply(errorAnswer("not a request: send a JSON object with a \"request\" name"));
    return;
  }
  const auto what = name->get<std::string>();
  if (what != "status" && what != "show-window") {
    reply(errorAnswer("unknown request \"" + what + "\""));
    return;
  }
  runtime_.main->post([weak = weak_from_this(), what, reply = std::move(reply)] {
    auto self = weak.lock();
    auto controller = self ? self->controller_.lock() : nullptr;
    if (!controller) return;
    if (what == "status") {
      const auto interfaces = self->options_.interfaces ? self->options_.interfaces() : std::nullopt;
      reply(dump(instanceStatusJson(collectInstanceStatus(*controller, self->options_.pid, interfaces))));
    } else if (self->options_.showWindow && self->options_.showWindow()) {
      reply(dump({{"ok", true}}));
    } else {
      reply(dump({{"ok", false}, {"error", "this deskwave runs without windows"}}));
    }
  });
}

}  // namespace deskwave
