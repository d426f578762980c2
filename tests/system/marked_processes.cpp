/*
 * Finds processes by a variable=value pair in their environment, read from /proc, and ends them.
 * markedProcesses scans each numeric /proc entry; endMarkedProcesses uses it to wait out a grace
 * period, send SIGKILL to those left and wait up to 5 s more for them to go. waitFor is the
 * polling loop behind both waits.
 */
#include "system/marked_processes.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::pair<pid_t, std::string>> markedProcesses(const std::string& variable, const std::string& value) {
  const std::string wanted = variable + "=" + value;
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code ec;
  // ec keeps a failing listing of /proc from throwing; then nothing is found.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // An environ that cannot be read, as for a process that ended mid-scan, gives an empty string
    // and so counts as unmarked.
    const auto environment = readWhole(entry.path() / "environ");
    std::istringstream variables(environment);
    bool marked = false;
    // Entries are separated by NUL and only a whole entry equal to wanted counts, so X=ab does not
    // match the value a.
    for (std::string item; std::getline(variables, item, '\0');) marked = marked || item == wanted;
    if (!marked) continue;
    auto command = readWhole(entry.path() / "cmdline");
    // NULs between arguments become spaces: "a\0b\0" reads "a b " with a trailing space.
    for (auto& c : command)
      if (c == '\0') c = ' ';
    found.emplace_back(static_cast<pid_t>(std::stol(name)), command);
  }
  return found;
}

std::vector<std::string> endMarkedProcesses(const std::string& variable, const std::string& value,
                                            std::chrono::milliseconds grace) {
  // Its result is not used: a timeout just moves on to the kill.
  waitFor([&] { return markedProcesses(variable, value).empty(); }, grace);
  std::vector<std::string> killed;
  for (const auto& [pid, command] : markedProcesses(variable, value)) {
    killed.push_back(std::to_string(pid) + " " + command);
    ::kill(pid, SIGKILL);
  }
  // The returned list names the processes signalled, even when one is still present after these 5
  // s.
  waitFor([&] { return markedProcesses(variable, value).empty(); }, 5s);
  return killed;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so one already true returns at once, even with a
  // zero timeout. With 250 ms and 100 ms it is checked near 0, 100, 200 and 300 ms, then false.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace deskwave::testing
