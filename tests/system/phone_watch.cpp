#include "system/phone_watch.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace deskwave::testing {

PhoneWatch::PhoneWatch(std::string target)
    : target_(std::move(target)),
      process_({DESKWAVE_PHONE_BINARY, "--local", "127.0.0.1:8765", "--json", "watch", "--timeout", "900"}) {}

bool PhoneWatch::waitFor(const std::function<bool(const std::vector<Mirrored>&)>& done,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(received_)) {
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    read(left);
  }
  return true;
}

bool PhoneWatch::waitForReplies(std::size_t count, std::chrono::milliseconds timeout) {
  return waitFor(
      [count](const std::vector<Mirrored>& got) {
        return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const Mirrored& m) {
                 return m.first == "assistant";
               })) >= count;
      },
      timeout);
}

void PhoneWatch::settle(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (auto left = window; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))
    read(std::chrono::duration<double>(left).count());
}

void PhoneWatch::read(double seconds) {
  const auto line = process_.nextLine(seconds);
  if (!line) return;
  const auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (!reply.is_object()) return;
  received_.emplace_back(reply.value("role", ""), reply.value("text", ""));
  if (reply.value("target", "") != target_) otherTargets_.push_back(reply.value("target", ""));
}

}  // namespace deskwave::testing
