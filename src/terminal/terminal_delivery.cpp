/*
 * Queues prompts and types each one into the terminal running a chosen agent session, one job at a
 * time. deliver appends a Job to waiting_, and startNext hands it to locate on the utility
 * executor. locate picks the session, checks that it is in the foreground, and then routes it
 * either through tmux (typeThroughTmux, then pressEnterInTmux after a delay) or into a terminal
 * window (typeIntoWindow, then pasteIntoWindow on the main executor during a keyboard turn). Every
 * path ends in finish, which releases the keyboard turn, calls done on main and starts the next
 * job. Each step is posted through a weak pointer.
 */
#include "terminal/terminal_delivery.h"

#include <algorithm>
#include <set>
#include <utility>

#include "terminal/terminal_emulators.h"

namespace deskwave {
namespace {

// After the paste, before Enter: the program takes the pasted text first.
constexpr double kTmuxEnterDelay = 0.2;
// After activating the terminal window, before pasting: the window manager
// brings it to the front and gives it the keyboard.
constexpr double kWindowPasteDelay = 0.5;
// After the paste shortcut, before Return: the terminal fetches the clipboard
// and writes it to the program before the Return keystroke is handled.
constexpr double kWindowReturnDelay = 0.4;

const char* kTmuxAdvice = "Start it inside tmux to have prompts typed wherever its window is.";

std::string describe(const AgentSession& session) {
  return "pid " + std::to_string(session.pid) + " in " + session.cwd.string() + " on " + session.tty;
}

// A terminal multiplexer's server: what runs in it is on no window of its own.
bool isMultiplexerServer(const ProcessInfo& process) {
  // The prefix tests on the first argument also catch a server whose command line is not a path,
  // such as "tmux: server".
  const auto exe = baseName(process.exe.string());
  const auto command = process.argv.empty() ? std::string() : process.argv.front();
  return exe == "tmux" || exe == "screen" || command.starts_with("tmux") || command.starts_with("SCREEN");
}

}  // namespace

// State for one prompt, shared by every posted step. Its outcome gains the session and then the
// route as the steps succeed.
struct TerminalDelivery::Job {
  AgentProgram program;
  std::string text;
  LastWritten lastWritten;
  std::function<void(const TerminalOutcome&)> done;
  TerminalOutcome outcome;
  std::function<void()> endKeyboardTurn;  // while the job holds the keyboard
};

std::shared_ptr<TerminalDelivery> TerminalDelivery::create(Runtime runtime, std::shared_ptr<Desktop> desktop,
                                                           std::function<std::vector<ProcessInfo>()> processes,
                                                           Options options) {
  // The constructor is private because every step calls weak_from_this, which needs the object to
  // be owned by a shared_ptr from the start.
  return std::shared_ptr<TerminalDelivery>(
      new TerminalDelivery(std::move(runtime), std::move(desktop), std::move(processes), std::move(options)));
}

// A null desktop falls back to NullDesktop and an empty process lister to listProcesses, so later
// calls need no checks. tmux_ reads options_ after it has been moved in, which relies on options_
// being declared before tmux_.
TerminalDelivery::TerminalDelivery(Runtime runtime, std::shared_ptr<Desktop> desktop,
                                   std::function<std::vector<ProcessInfo>()> processes, Options options)
    : runtime_(std::move(runtime)), desktop_(desktop ? std::move(desktop) : std::make_shared<NullDesktop>()),
      processes_(processes ? std::move(processes) : std::function<std::vector<ProcessInfo>()>(&listProcesses)),
      options_(std::move(options)), tmux_(options_.tmux, options_.tmuxSocketFolders) {}

// The posted lambda holds only a weak pointer: queued work does not keep the delivery alive, and
// the step is dropped if the delivery is gone.
void TerminalDelivery::onUtility(Step step) {
  runtime_.utility->post([weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

void TerminalDelivery::onMain(Step step) {
  runtime_.main->post([weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

// Delayed steps also run on the main executor.
void TerminalDelivery::after(double seconds, Step step) {
  runtime_.main->postAfter(Seconds(seconds), [weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

void TerminalDelivery::log(const std::string& line) const {
  if (options_.log) options_.log("TERMINAL: " + line);
}

void TerminalDelivery::deliver(const AgentProgram& program, const std::string& text, LastWritten lastWritten,
                               std::function<void(const TerminalOutcome&)> done) {
  auto job = std::make_shared<Job>();
  job->program = program;
  job->text = text;
  job->lastWritten = std::move(lastWritten);
  job->done = std::move(done);
  waiting_.push_back(std::move(job));
  // While a job is running, this job waits until finish calls startNext, which keeps prompts in
  // the order they were given.
  if (!busy_) startNext();
}

void TerminalDelivery::startNext() {
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  // busy_ stays true from here until startNext finds the queue empty, including while the job's
  // steps are on other executors.
  busy_ = true;
  auto job = std::move(waiting_.front());
  waiting_.pop_front();
  // Text made only of spaces, tabs, CR and LF, such as "  \n", is refused before any process
  // listing.
  if (job->text.find_first_not_of(" \t\r\n") == std::string::npos) {
    log(job->program.name + ": the prompt is empty, nothing typed");
    finish(job, false, "The prompt is empty.");
    return;
  }
  // Listing processes and running tmux can block, so locating runs on the utility executor.
  onUtility([job](TerminalDelivery& self) { self.locate(job); });
}

std::optional<AgentSession> TerminalDelivery::findSession(const AgentProgram& program,
                                                          const LastWritten& lastWritten) const {
  return chooseSession(findAgentSessions(processes_(), program), lastWritten);
}

void TerminalDelivery::locate(std::shared_ptr<Job> job) {
  const auto& name = job->program.name;
  // One snapshot serves both the choice of session and the tree, so the agent's pid and its
  // ancestors come from the same table.
  const auto processes = processes_();
  const auto sessions = findAgentSessions(processes, job->program);
  const auto session = chooseSession(sessions, job->lastWritten);
  if (!session) {
    log("no " + name + " session in a terminal");
    finish(job, false, name + " is not running in a terminal on this computer.");
    return;
  }
  job->outcome.session = session;
  log(name + ": chose " + describe(*session) + " (" + std::to_string(sessions.size()) + " running)");

  const ProcessTree current(processes);
  const auto* agent = current.find(session->pid);
  // Keys sent now would reach whatever program is in front of the agent, so an agent that is
  // absent from the snapshot or in the background is refused.
  if (!agent || !inForegroundOfTerminal(*agent)) {
    log(name + " pid " + std::to_string(session->pid) + " is not in the foreground of " + session->tty + ", not typed");
    finish(job, false,
           name + " (in " + session->cwd.string() +
               ") is not in the foreground of its terminal: it is suspended, or another program runs in front of "
               "it. Bring it back to the front and send the prompt again.");
    return;
  }
  // tmux is tried first because a pane takes keys whatever window has focus. The window route is
  // used only when no reachable pane holds the agent.
  if (auto pane = tmux_.paneHolding(session->pid, session->tty, current)) {
    typeThroughTmux(job, std::move(*pane));
    return;
  }
  typeIntoWindow(job, current);
}

void TerminalDelivery::typeThroughTmux(std::shared_ptr<Job> job, TmuxPane pane) {
  const auto& name = job->program.name;
  const auto where = "tmux pane " + pane.id + " of " + pane.socket.string();
  if (const auto error = tmux_.paste(pane, job->text)) {
    log("pasting into " + where + " failed: " + *error + ", not typed");
    finish(job, false, "Deskwave could not type into the tmux pane of " + name + " (" + *error + ").");
    return;
  }
  log("pasted " + std::to_string(job->text.size()) + " bytes into " + where);
  // The delay runs on main; the Enter command then goes back to utility because it runs a program.
  after(kTmuxEnterDelay, [job, pane = std::move(pane)](TerminalDelivery& self) {
    self.onUtility([job, pane](TerminalDelivery& self) { self.pressEnterInTmux(job, pane); });
  });
}

void TerminalDelivery::pressEnterInTmux(std::shared_ptr<Job> job, TmuxPane pane) {
  const auto& name = job->program.name;
  // Enter for a shell that took the agent's place would run the pasted text
  // as a command.
  const ProcessTree tree(processes_());
  const auto* agent = tree.find(job->outcome.session->pid);
  if (!agent || !inForegroundOfTerminal(*agent)) {
    log(name + " pid " + std::to_string(job->outcome.session->pid) +
        " ended or left the foreground after the paste, Enter not pressed");
    finish(job, false, name + " ended or left the foreground while the prompt was typed; it was not sent.");
    return;
  }
  if (const auto error = tmux_.pressEnter(pane)) {
    log("Enter in tmux pane " + pane.id + " failed: " + *error);
    finish(job, false, "The prompt was typed into the tmux pane of " + name + " but not sent (" + *error + ").");
    return;
  }
  log("typed into tmux pane " + pane.id + " and pressed Enter");
  job->outcome.via = "tmux";
  finish(job, true, {});
}

void TerminalDelivery::typeIntoWindow(std::shared_ptr<Job> job, const ProcessTree& tree) {
  const auto& name = job->program.name;
  const auto& session = *job->outcome.session;
  const auto applications = desktop_->runningApplications();
  std::optional<RunningApplication> terminal;
  const ProcessInfo* owner = nullptr;
  bool multiplexed = false;
  // The first ancestor that is either a multiplexer server or a desktop application decides. For
  // agent → bash → gnome-terminal-server, the terminal is found. For agent → bash → tmux server,
  // the walk stops as multiplexed, because a window above the server need not show this pane.
  for (const auto* above : tree.ancestors(session.pid)) {
    if (isMultiplexerServer(*above)) {
      multiplexed = true;
      break;
    }
    const auto app = std::find_if(applications.begin(), applications.end(),
                                  [&](const RunningApplication& a) { return a.pid == above->pid; });
    if (app != applications.end()) {
      terminal = *app;
      owner = above;
      break;
    }
  }
  // The loop breaks before setting terminal when it finds a server, so `multiplexed` implies that
  // no terminal was found.
  if (!terminal && multiplexed) {
    log(name + " pid " + std::to_string(session.pid) + " runs in a tmux or screen server Deskwave cannot reach");
    finish(job, false,
           name +
               " runs in a tmux or screen session Deskwave cannot reach (only tmux servers with their socket "
               "in the usual folder are), so the prompt was not typed.");
    return;
  }
  if (!terminal) {
    log(name + " pid " + std::to_string(session.pid) + " is in no tmux pane and no terminal window, not typed");
    finish(job, false,
           name +
               " runs in a terminal Deskwave cannot reach: not in tmux, and no terminal window on this desktop "
               "hosts it. " +
               kTmuxAdvice);
    return;
  }
  // Without a mappedFiles option the list is empty, and only recognition by name applies.
  const auto emulator = identifyTerminal(*owner, options_.mappedFiles ? options_.mappedFiles(owner->pid)
                                                                      : std::vector<std::filesystem::path>{});
  const auto where = emulator.name + " (pid " + std::to_string(owner->pid) + ")";
  if (emulator.paste == PasteShortcut::None) {
    log(name + " runs in " + where + ", which has no known shortcut that pastes the clipboard, not typed");
    finish(job, false,
           name + " runs in " + emulator.name +
               ", which has no keyboard shortcut that pastes the clipboard, so "
               "Deskwave does not type into it. Run " +
               name +
               " inside tmux, or in a terminal such as GNOME "
               "Terminal, Konsole or kitty.");
    return;
  }
  // More than one hosted terminal means several tabs or windows, and the one on show is unknown. A
  // count of one or zero is let through.
  if (const auto terminals = tree.terminalsBelow(owner->pid); terminals.size() > 1) {
    log(where + " hosts " + std::to_string(terminals.size()) + " terminal sessions; " + name +
        "'s may not be the one on show, not typed");
    finish(job, false,
           name + " runs in one of several tabs or windows of " + emulator.name +
               ", and Deskwave cannot tell whether its tab is the one on show, so the prompt was not typed. Run " +
               name + " inside tmux, or in a terminal window of its own.");
    return;
  }
  log(name + " runs in " + where + ": activating it and pasting with Control+Shift+V");
  // The turn holds the job and a weak pointer, so waiting in the keyboard queue does not keep the
  // delivery alive. If the delivery is gone when the turn comes, the turn ends at once so the
  // queue is not held.
  onMain([job, terminal = *terminal, terminalName = emulator.name](TerminalDelivery& self) {
    const std::weak_ptr<TerminalDelivery> weak = self.weak_from_this();
    KeyboardTurn turn = [weak, job, terminal, terminalName](std::function<void()> endTurn) {
      auto self = weak.lock();
      if (!self) return endTurn();
      // Stored on the job so that finish releases the keyboard on every later exit path.
      job->endKeyboardTurn = std::move(endTurn);
      self->desktop_->activate(terminal);
      self->after(kWindowPasteDelay, [job, terminal, terminalName](TerminalDelivery& self) {
        self.pasteIntoWindow(job, terminal, terminalName);
      });
    };
    // Without takeKeyboard, the turn starts immediately with an end function that does nothing.
    if (self.options_.takeKeyboard) self.options_.takeKeyboard(std::move(turn));
    else turn([] {});
  });
}

bool TerminalDelivery::terminalHasFocus(const RunningApplication& terminal, const std::string& terminalName,
                                        const std::string& stage) {
  // An absent focus pid never equals the terminal's pid, so unknown focus counts as not focused.
  const auto focused = desktop_->keyboardFocusPid();
  if (focused == terminal.pid) return true;
  log(terminalName + " (pid " + std::to_string(terminal.pid) + ") does not have the keyboard focus " + stage +
      " (focus: " + (focused ? "pid " + std::to_string(*focused) : std::string("unknown")) + "), not typed");
  return false;
}

void TerminalDelivery::pasteIntoWindow(std::shared_ptr<Job> job, RunningApplication terminal,
                                       std::string terminalName) {
  // Keys go wherever the keyboard focus is: nothing is typed unless it is the
  // terminal's.
  if (!terminalHasFocus(terminal, terminalName, "before the paste")) {
    finish(job, false,
           terminalName + " did not come to the front, so the prompt for " + job->program.name + " was not typed.");
    return;
  }
  // Put on the clipboard only now: a prompt typed meanwhile may have replaced it.
  desktop_->clearClipboard();
  desktop_->setClipboardText(job->text);
  // The paste shortcut, Control+Shift+V according to the log line in typeIntoWindow.
  desktop_->postKey(Key::V, true, true);
  after(kWindowReturnDelay, [job, terminal = std::move(terminal), terminalName](TerminalDelivery& self) {
    // Focus is checked again because it may have moved during the 0.4 s delay. The text is then
    // pasted but unsent, and the hint tells the user to press Enter.
    if (!self.terminalHasFocus(terminal, terminalName, "before Return")) {
      self.finish(job, false,
                  "The prompt was pasted into " + terminalName +
                      " but not sent: the window lost the keyboard "
                      "focus. Press Enter there to send it.");
      return;
    }
    self.desktop_->postKey(Key::Return, false);
    self.log("typed into " + terminalName + " (pid " + std::to_string(terminal.pid) + ") and pressed Return");
    job->outcome.via = "terminal window";
    self.finish(job, true, {});
  });
}

void TerminalDelivery::finish(std::shared_ptr<Job> job, bool typed, std::string hint) {
  // std::exchange empties the stored end function, so it runs at most once, and the keyboard is
  // released before done is called.
  if (auto endTurn = std::exchange(job->endKeyboardTurn, {})) endTurn();
  job->outcome.typed = typed;
  job->outcome.hint = std::move(hint);
  // A failed outcome never reports a route, even if the tmux paste had succeeded.
  if (!typed) job->outcome.via.clear();
  // finish can be called on the utility executor, but waiting_, busy_ and done belong to main.
  onMain([job](TerminalDelivery& self) {
    if (job->done) job->done(job->outcome);
    self.startNext();
  });
}

}  // namespace deskwave
