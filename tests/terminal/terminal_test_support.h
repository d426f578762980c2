#pragma once

// What the terminal tests share: a private tmux server whose panes run the
// recorder (recorder.py), and waiting for what a recorder received.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_info.h"
#include "platform/processes/process_table.h"
#include "platform/processes/run_program.h"

namespace deskwave::testing {

// Waits, checking every 20 ms, until `condition` holds or `timeout` passes.
template <typename Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process still runs: a zombie waiting for its parent (or for
// init, once its tmux server is gone) has ended.
inline bool running(std::int32_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

// Everything the recorder writing `file` has received so far.
inline std::string received(const std::filesystem::path& file) { return readWholeFile(file).value_or(""); }

// A tmux server of the test's own: its socket in a folder of the test, no
// configuration file. Each pane runs the recorder with a script name of the
// test's own, so that no other process is taken for its agent. Stopping it
// ends the server and every pane's process by pid.
class TmuxServer {
 public:
  TmuxServer(std::filesystem::path socket, std::filesystem::path recorder)
      : socket_(std::move(socket)), recorder_(std::move(recorder)) {}
  ~TmuxServer() { stop(); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Starts a pane (the first one starts the server) whose recorder writes to
  // `record` and works in `folder` (else the test's); returns its pane id
  // ("%0"), empty when tmux failed.
  std::string addPane(const std::filesystem::path& record, const std::filesystem::path& folder = {}) {
    std::vector<std::string> command = {"--", "/usr/bin/python3", recorder_.string(), record.string()};
    if (!folder.empty()) command.insert(command.begin(), {"-c", folder.string()});
    std::vector<std::string> args =
        started_ ? std::vector<std::string>{"split-window", "-d", "-P", "-F", "#{pane_id}"}
                 : std::vector<std::string>{"new-session", "-d", "-x", "100", "-y", "40", "-P", "-F", "#{pane_id}"};
    args.insert(args.end(), command.begin(), command.end());
    const auto result = run(args);
    if (!result.succeeded()) return {};
    started_ = true;
    if (!serverPid_) serverPid_ = std::stoi(run({"display-message", "-p", "#{pid}"}).out);
    auto pane = result.out.substr(0, result.out.find('\n'));
    const std::string ready = record.string() + ".ready";
    if (!pollUntil([&] { return std::filesystem::exists(ready); })) return {};
    return pane;
  }

  // The pid of the process a pane runs.
  std::int32_t panePid(const std::string& pane) {
    const auto out = run({"display-message", "-p", "-t", pane, "#{pane_pid}"}).out;
    return out.empty() ? 0 : std::stoi(out);
  }
  std::string paneTty(const std::string& pane) {
    auto out = run({"display-message", "-p", "-t", pane, "#{pane_tty}"}).out;
    return out.substr(0, out.find('\n'));
  }

  // What the pane's recorder has received once everything sent to the pane
  // before now has arrived: a marker is typed after it and waited for, and
  // left out of the answer.
  std::string settled(const std::string& pane, const std::filesystem::path& record) {
    const std::string marker = "<settled>";
    const auto before = received(record).size();
    run({"send-keys", "-t", pane, "-l", marker});
    pollUntil([&] {
      const auto now = received(record);
      return now.size() >= before + marker.size() && now.ends_with(marker);
    });
    auto all = received(record);
    if (!all.ends_with(marker)) return all + "<marker missing>";
    return all.substr(0, all.size() - marker.size());
  }

  ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", socket_.string()});
    return runProgram(args, "", Seconds(10));
  }

  void stop() {
    if (!started_) return;
    started_ = false;
    std::vector<std::int32_t> pids;
    const auto panes = run({"list-panes", "-a", "-F", "#{pane_pid}"}).out;
    for (std::size_t at = 0; at < panes.size();) {
      const auto end = panes.find('\n', at);
      pids.push_back(std::stoi(panes.substr(at, end - at)));
      at = end == std::string::npos ? panes.size() : end + 1;
    }
    for (const auto pid : pids) ::kill(pid, SIGTERM);
    if (serverPid_) pids.push_back(serverPid_);
    run({"kill-server"});
    for (const auto pid : pids)
      if (!pollUntil([&] { return !running(pid); }, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
  }

 private:
  std::filesystem::path socket_;
  std::filesystem::path recorder_;
  bool started_ = false;
  std::int32_t serverPid_ = 0;
};

}  // namespace deskwave::testing
