#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace deskwave::testing {

using Mirrored = std::pair<std::string, std::string>;  // role, text

// What `deskwave-phone watch` prints over the local link while a test runs,
// collected as it comes: every reply's role and text, and the targets of
// those that came for another tab than the one the test is about.
class PhoneWatch {
 public:
  explicit PhoneWatch(std::string target);

  // Reads until `done` holds for what arrived, or `timeout` passes.
  bool waitFor(const std::function<bool(const std::vector<Mirrored>&)>& done, std::chrono::milliseconds timeout);
  // Waits until `count` replies of role "assistant" arrived.
  bool waitForReplies(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything that arrives in the next `window`.
  void settle(std::chrono::milliseconds window);
  const std::vector<Mirrored>& received() const { return received_; }
  // Targets other than the watched one that replies came for.
  const std::vector<std::string>& otherTargets() const { return otherTargets_; }

 private:
  void read(double seconds);

  std::string target_;
  ChildProcess process_;
  std::vector<Mirrored> received_;
  std::vector<std::string> otherTargets_;
};

}  // namespace deskwave::testing
