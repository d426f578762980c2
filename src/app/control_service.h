#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/network_interfaces.h"
#include "platform/runtime/runtime.h"

namespace deskwave {

class AppController;

// Answers the requests of the control channel (one JSON line each, from this
// user's own programs) about the running bridge:
//   {"request":"status"}       the status snapshot (instance_status.h)
//   {"request":"show-window"}  opens the set-up window: {"ok":true}, or
//                              {"ok":false,"error":…} without windows
// and {"error":…} to anything else. Requests arrive on any thread; the
// bridge is read on the main executor, and the answer is given from there.
class ControlService : public std::enable_shared_from_this<ControlService> {
 public:
  using Reply = std::function<void(std::string answer)>;

  struct Options {
    long long pid = 0;
    // This computer's addresses, read for each status request.
    std::function<std::optional<std::vector<InterfaceAddress>>()> interfaces;
    // Opens the window; false when this program has none. Main executor.
    std::function<bool()> showWindow;
  };

  static std::shared_ptr<ControlService> create(Runtime runtime, std::weak_ptr<AppController> controller,
                                                Options options);

  // Answers `request` through `reply`, once (not at all once the controller is gone).
  void handle(const std::string& request, Reply reply);

 private:
  ControlService(Runtime runtime, std::weak_ptr<AppController> controller, Options options)
      : runtime_(std::move(runtime)), controller_(std::move(controller)), options_(std::move(options)) {}

  Runtime runtime_;
  std::weak_ptr<AppController> controller_;
  Options options_;
};

}  // namespace deskwave
