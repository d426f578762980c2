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

// Checks `condition` every 100 ms until it holds (true) or `timeout` passes (false).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace deskwave::testing
