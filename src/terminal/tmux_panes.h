#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terminal/process_tree.h"

namespace deskwave {

// The folders that hold this user's tmux server sockets: tmux-UID/ under
// $TMUX_TMPDIR, and under /tmp (servers started without that variable).
std::vector<std::filesystem::path> defaultTmuxSocketFolders();

// One pane of a tmux server.
struct TmuxPane {
  std::filesystem::path socket;  // the server's socket
  std::string id;                // "%3"
  std::int32_t pid = 0;          // the process the pane runs
  std::string tty;               // the pane's terminal
  bool inMode = false;           // copy mode or another mode takes its keys
};

// Talks to the tmux servers of this user through the tmux program. Every call
// blocks while tmux runs (a few milliseconds; at most a few seconds when a
// server hangs) and never throws.
class Tmux {
 public:
  Tmux(std::filesystem::path program, std::vector<std::filesystem::path> socketFolders);

  // The sockets of this user's servers in the folders, in order.
  std::vector<std::filesystem::path> sockets() const;
  // Every pane of the server behind `socket`; empty when it does not answer.
  std::vector<TmuxPane> panes(const std::filesystem::path& socket) const;
  // The pane whose process is `pid` or one of its ancestors and whose
  // terminal is `tty` (when both are known), among every server's panes;
  // absent when the process runs in no tmux pane. The terminal is checked too
  // because a server in another process namespace reports its own pids.
  std::optional<TmuxPane> paneHolding(std::int32_t pid, const std::string& tty, const ProcessTree& tree) const;

  // Types `text` into the pane as one bracketed paste (when the program in it
  // asked for bracketed paste, as line editors and agents do), first leaving
  // any mode the pane is in. The error tmux gave when a step failed.
  std::optional<std::string> paste(const TmuxPane& pane, const std::string& text) const;
  // Presses Enter in the pane. The error tmux gave when it failed.
  std::optional<std::string> pressEnter(const TmuxPane& pane) const;

 private:
  struct Outcome {
    bool ok = false;
    std::string output;
    std::string error;
  };
  Outcome run(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
              const std::string& input = {}) const;

  std::filesystem::path program_;
  std::vector<std::filesystem::path> socketFolders_;
};

}  // namespace deskwave
