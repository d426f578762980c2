#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace deskwave::testing {

// The processes whose environment holds `variable`=`value` (a marker that a
// test puts in the environment of what it starts, and that their children
// inherit), as (pid, command line).
std::vector<std::pair<pid_t, std::string>> markedProcesses(const std::string& variable, const std::string& value);

// Waits up to `grace` for the marked processes to end by themselves, then
// kills those left with SIGKILL, by pid (daemons may ignore SIGTERM), and
// waits for them to go. Returns "PID COMMAND" of each one killed.
std::vector<std::string> endMarkedProcesses(const std::string& variable, const std::string& value,
                                            std::chrono::milliseconds grace);

// Checks `condition` every `interval` until it holds (true) or `timeout`
// passes (false). A check that runs a program wants a gentler interval.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = std::chrono::milliseconds(100));
// The same every 200 ms, for checks that run a program or read large files.
inline bool waitForGently(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return waitFor(condition, timeout, std::chrono::milliseconds(200));
}

}  // namespace deskwave::testing
