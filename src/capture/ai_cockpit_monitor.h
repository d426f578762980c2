#pragma once

#include <functional>
#include <optional>
#include <string>

namespace deskwave {

// Publishes the reply text of an AI tool's running turn as it grows.
// `onPartial` is called on the main thread: the text so far, or nullopt when no
// turn runs. A tool with no other source of turn starts and ends (no hooks
// report them) also calls `onTurnRunning` on the main thread whenever the turn
// starts or ends.
class AICockpitMonitor {
 public:
  virtual ~AICockpitMonitor() = default;
  virtual void start() = 0;

  std::function<void(const std::optional<std::string>& partial)> onPartial;
  std::function<void(bool running)> onTurnRunning;
};

}  // namespace deskwave
