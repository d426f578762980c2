/*
 * Drives tmux servers by running the tmux program with -S and a socket path for each command. The
 * aim is to find the pane that holds a process, then paste text into it and press Enter. sockets
 * gathers candidate sockets from the configured folders, panes parses list-panes for one socket,
 * and paneHolding matches the panes against a ProcessTree. paste leaves copy mode, loads the text
 * into a uniquely named buffer and pastes it. pressEnter is a separate command so that callers can
 * recheck the agent in between.
 */
#include "terminal/tmux_panes.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

#include "platform/crypto/uuid.h"
#include "platform/processes/process_table.h"
#include "platform/processes/run_program.h"

namespace deskwave {
namespace {

// A tmux command waits no longer than this: a hung server must not hold up
// the utility queue.
constexpr Seconds kCommandTimeout{5};

// Only the first line of tmux's error output goes into messages, and empty output gives "no
// message".
std::string firstLine(const std::string& text) {
  auto line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("no message") : line;
}

}  // namespace

std::vector<std::filesystem::path> defaultTmuxSocketFolders() {
  // For uid 1000 with TMUX_TMPDIR unset, this gives only /tmp/tmux-1000. With TMUX_TMPDIR=/run/x
  // it gives /run/x/tmux-1000, then /tmp/tmux-1000. The lexical comparison avoids listing /tmp
  // twice when TMUX_TMPDIR names it.
  const std::string own = "tmux-" + std::to_string(currentUserId());
  std::vector<std::filesystem::path> folders;
  if (const char* tmpdir = std::getenv("TMUX_TMPDIR"); tmpdir && *tmpdir)
    folders.push_back(std::filesystem::path(tmpdir) / own);
  const auto tmp = std::filesystem::path("/tmp") / own;
  if (folders.empty() || folders.front().lexically_normal() != tmp) folders.push_back(tmp);
  return folders;
}

Tmux::Tmux(std::filesystem::path program, std::vector<std::filesystem::path> socketFolders)
    : program_(std::move(program)), socketFolders_(std::move(socketFolders)) {}

Tmux::Outcome Tmux::run(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
                        const std::string& input) const {
  std::vector<std::string> argv = {program_.string(), "-S", socket.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Each command is bounded by kCommandTimeout. The error chosen is, in order: the program did not
  // start, it timed out, or the first line of its error output.
  const auto result = runProgram(argv, input, kCommandTimeout);
  Outcome outcome;
  outcome.ok = result.succeeded();
  outcome.output = result.out;
  if (!result.started) outcome.error = "could not run " + program_.string();
  else if (result.timedOut) outcome.error = "tmux did not answer";
  else if (!outcome.ok) outcome.error = firstLine(result.err);
  return outcome;
}

std::vector<std::filesystem::path> Tmux::sockets() const {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : socketFolders_)
    for (auto& socket : userSocketsIn(folder)) out.push_back(std::move(socket));
  return out;
}

std::vector<TmuxPane> Tmux::panes(const std::filesystem::path& socket) const {
  // Each line holds the pane's process pid, pane id, copy-mode flag and tty. A failed listing,
  // such as one on a stale socket, gives no panes.
  const auto listed = run(socket, {"list-panes", "-a", "-F", "#{pane_pid} #{pane_id} #{pane_in_mode} #{pane_tty}"});
  std::vector<TmuxPane> out;
  if (!listed.ok) return out;
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    TmuxPane pane;
    std::string pid, inMode;
    // The tty is optional and stays empty when absent. Lines with a non-numeric or non-positive
    // pid, or an id not starting with "%", are dropped.
    if (!(fields >> pid >> pane.id >> inMode)) continue;
    fields >> pane.tty;
    if (std::from_chars(pid.data(), pid.data() + pid.size(), pane.pid).ec != std::errc() || pane.pid <= 0 ||
        !pane.id.starts_with("%"))
      continue;
    pane.socket = socket;
    pane.inMode = inMode == "1";
    out.push_back(std::move(pane));
  }
  return out;
}

std::optional<TmuxPane> Tmux::paneHolding(std::int32_t pid, const std::string& tty, const ProcessTree& tree) const {
  for (const auto& socket : sockets())
    for (auto& pane : panes(socket))
      if (tree.holds(pane.pid, pid) && (tty.empty() || pane.tty.empty() || pane.tty == tty)) return std::move(pane);
  return std::nullopt;
}

std::optional<std::string> Tmux::paste(const TmuxPane& pane, const std::string& text) const {
  // In copy mode the pane's keys go to the mode: leave it first.
  if (pane.inMode) {
    if (const auto left = run(pane.socket, {"copy-mode", "-q", "-t", pane.id}); !left.ok)
      return "leaving copy mode: " + left.error;
  }
  // A buffer of its own, so that neither the user's buffers nor a prompt
  // typed at the same time are touched; -d deletes it once pasted.
  const std::string buffer = "deskwave-" + newUuid();
  if (const auto loaded = run(pane.socket, {"load-buffer", "-b", buffer, "-"}, text); !loaded.ok)
    return "load-buffer: " + loaded.error;
  // -p pastes in bracketed mode and -d deletes the buffer afterwards. If the paste fails, the
  // buffer is deleted explicitly, and the result of that deletion is ignored.
  if (const auto pasted = run(pane.socket, {"paste-buffer", "-p", "-d", "-b", buffer, "-t", pane.id}); !pasted.ok) {
    run(pane.socket, {"delete-buffer", "-b", buffer});
    return "paste-buffer: " + pasted.error;
  }
  return std::nullopt;
}

std::optional<std::string> Tmux::pressEnter(const TmuxPane& pane) const {
  if (const auto sent = run(pane.socket, {"send-keys", "-t", pane.id, "Enter"}); !sent.ok)
    return "send-keys: " + sent.error;
  return std::nullopt;
}

}  // namespace deskwave
