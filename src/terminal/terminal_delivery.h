#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/processes/process_table.h"
#include "platform/runtime/runtime.h"
#include "terminal/agent_sessions.h"
#include "terminal/tmux_panes.h"

namespace deskwave {

// What became of a prompt for a terminal agent.
struct TerminalOutcome {
  bool typed = false;                   // typed and submitted with Enter
  std::string via;                      // "tmux" or "terminal window"; empty when not typed
  std::optional<AgentSession> session;  // the session it was for, once one was chosen
  std::string hint;                     // for the user when not typed: what happened and what to do
};

// The keyboard's turn: called once every earlier user of the keyboard and the
// clipboard is done, with the function that ends this turn.
using KeyboardTurn = std::function<void(std::function<void()> endTurn)>;

struct TerminalDeliveryOptions {
  std::filesystem::path tmux = "tmux";  // the tmux program (looked up in PATH without a '/')
  std::vector<std::filesystem::path> tmuxSocketFolders = defaultTmuxSocketFolders();
  std::function<void(const std::string&)> log;  // one line per call, each starting "TERMINAL: "; may be empty
  // The files a process has mapped, to recognise VTE terminals by their library.
  std::function<std::vector<std::filesystem::path>(std::int32_t pid)> mappedFiles = &deskwave::mappedFiles;
  // Queues a turn behind the other programs' keystrokes (the window paste
  // queue), so that typing into a terminal window never cuts into them.
  // Called on the main executor; empty: the turn starts at once.
  std::function<void(KeyboardTurn)> takeKeyboard;
};

// Types prompts into command-line agents (Claude Code, Codex, …) running in a
// terminal: through tmux when the agent runs in a tmux pane (a bracketed
// paste, then Enter, straight into the pane whatever is on screen), else into
// the terminal window that shows it (activate it, its paste shortcut with the
// prompt on the clipboard, then Return) — but only when nothing else could
// receive the keys: the window must host that one terminal session, and the
// terminal must have the keyboard focus at each keystroke. Otherwise nothing
// is typed and the outcome's hint says why.
//
// Called on the main executor; `processes` may be called on any thread.
// Process listing and tmux commands run on the utility executor; keystrokes,
// the delays between steps and `done` on the main executor. Work in flight
// holds the object weakly: once it is gone, nothing more is typed and `done`
// is not called.
class TerminalDelivery : public std::enable_shared_from_this<TerminalDelivery> {
 public:
  using Options = TerminalDeliveryOptions;
  using LastWritten = deskwave::LastWritten;

  // `processes` empty: the system's (listProcesses).
  static std::shared_ptr<TerminalDelivery> create(Runtime runtime, std::shared_ptr<Desktop> desktop,
                                                  std::function<std::vector<ProcessInfo>()> processes, Options options);

  // Types `text` into the program's session that `lastWritten` ranks first
  // (see chooseSession), then calls `done` once with the outcome. Prompts are
  // typed one at a time, in the order given: the next starts once the one
  // before is done, so two prompts never mix. `lastWritten` is called on the
  // utility executor.
  void deliver(const AgentProgram& program, const std::string& text, LastWritten lastWritten,
               std::function<void(const TerminalOutcome&)> done);

  // The session a prompt would go to; absent when none runs in a terminal.
  // Reads the process table on the calling thread.
  std::optional<AgentSession> findSession(const AgentProgram& program, const LastWritten& lastWritten) const;

 private:
  TerminalDelivery(Runtime runtime, std::shared_ptr<Desktop> desktop,
                   std::function<std::vector<ProcessInfo>()> processes, Options options);

  struct Job;
  using Step = std::function<void(TerminalDelivery&)>;
  void onUtility(Step step);
  void onMain(Step step);
  void after(double seconds, Step step);

  void startNext();
  void locate(std::shared_ptr<Job> job);
  void typeThroughTmux(std::shared_ptr<Job> job, TmuxPane pane);
  void pressEnterInTmux(std::shared_ptr<Job> job, TmuxPane pane);
  void typeIntoWindow(std::shared_ptr<Job> job, const ProcessTree& tree);
  void pasteIntoWindow(std::shared_ptr<Job> job, RunningApplication terminal, std::string terminalName);
  bool terminalHasFocus(const RunningApplication& terminal, const std::string& terminalName, const std::string& stage);
  void finish(std::shared_ptr<Job> job, bool typed, std::string hint);
  void log(const std::string& line) const;

  Runtime runtime_;
  std::shared_ptr<Desktop> desktop_;
  std::function<std::vector<ProcessInfo>()> processes_;
  Options options_;
  Tmux tmux_;
  // Touched on the main executor only.
  std::deque<std::shared_ptr<Job>> waiting_;
  bool busy_ = false;
};

}  // namespace deskwave
