// The terminal-window path's decisions, on a process table written here and
// the in-memory desktop: what is typed where, and when nothing is.

#include <gmock/gmock.h>

#include "platform/runtime/virtual_time.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "terminal/terminal_delivery.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The agent the window tests look for: "Claude Code" is the name that appears in hints and log
// lines, and "claude" is the file name of kAgent's executable in oneTab.
const AgentProgram kClaude{"Claude Code", {"claude"}, {}};
// kAgent is also the foreground process group of every process with a terminal, since it is its
// own group.
constexpr std::int32_t kTerminal = 500, kShell = 600, kAgent = 700, kEditor = 900;

// argv holds only the executable's file name. Every process works in /home/u/project, which is the
// folder the expected session and log lines name.
ProcessInfo process(std::int32_t pid, std::int32_t ppid, std::string exe, std::optional<std::string> tty,
                    std::int32_t group = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.exe = exe;
  p.argv = {std::filesystem::path(exe).filename().string()};
  p.tty = std::move(tty);
  p.cwd = "/home/u/project";
  // A group of 0 means the process leads its own group.
  p.processGroup = group ? group : pid;
  // Processes on a terminal see the agent in front by default; the suspended refusal case moves
  // the front to kShell.
  p.terminalForegroundGroup = p.tty ? kAgent : 0;
  return p;
}

// A terminal emulator with one tab: a shell that started Claude Code in front.
std::vector<ProcessInfo> oneTab(const std::string& terminalExe) {
  // The tree is init, then the terminal (no tty), then bash and claude, both on /dev/pts/1. gedit
  // hangs off init with no tty, so the terminal has exactly one tty.
  return {process(1, 0, "/sbin/init", std::nullopt), process(kTerminal, 1, terminalExe, std::nullopt),
          process(kShell, kTerminal, "/bin/bash", "/dev/pts/1"),
          process(kAgent, kShell, "/usr/bin/claude", "/dev/pts/1"),
          process(kEditor, 1, "/usr/bin/gedit", std::nullopt)};
}

// A desk with a terminal window and an editor in front of it.
struct WindowDesk {
  // The terminal app's pid matches kTerminal in the table, which ties the agent's ancestor to a
  // window. The editor is in front, so the terminal must be activated before anything is typed.
  WindowDesk() {
    desktop->addApp({"Terminal", "org.gnome.Terminal", "/usr/libexec/gnome-terminal-server", kTerminal});
    desktop->addApp({"Text Editor", "org.gnome.gedit", "/usr/bin/gedit", kEditor});
    desktop->frontPid = kEditor;
  }

  // Without takeKeyboard, the first test shows the keys sent without waiting; with it, nothing
  // happens until the turn is given.
  void start(std::string text = "fix the build", std::function<void(KeyboardTurn)> takeKeyboard = {}) {
    TerminalDelivery::Options options;
    options.takeKeyboard = std::move(takeKeyboard);
    // The tmux path therefore finds no pane, and the window path decides.
    options.tmuxSocketFolders = {home.path()};  // no tmux server there
    options.log = [this](const std::string& line) { logged.push_back(line); };
    // Every pid maps the same files; only the VTE typing case fills them.
    options.mappedFiles = [this](std::int32_t) { return mapped; };
    // The process callback reads `table` at each call, so the cases' edits made before start are
    // seen.
    delivery = TerminalDelivery::create(
        runtime, desktop, [this] { return table; }, options);
    delivery->deliver(kClaude, text, {}, [this](const TerminalOutcome& o) { outcome = o; });
    // Only work that is due now runs here; the timed typing steps need the test's own advance.
    time->runUntilIdle();
  }

  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  // Declaration order matters: runtime comes from time, and desktop needs runtime.clock.
  Runtime runtime = time->runtime();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.clock);
  std::vector<ProcessInfo> table = oneTab("/usr/libexec/gnome-terminal-server");
  std::vector<std::filesystem::path> mapped;
  std::shared_ptr<TerminalDelivery> delivery;
  std::optional<TerminalOutcome> outcome;
  std::vector<std::string> logged;
};

// The table-driven tests make one WindowDesk per case instead, so each case starts from a fresh
// table and desktop.
class TerminalWindowTest : public ::testing::Test, public WindowDesk {};

// The text with its line break is placed on the clipboard whole and pasted once, so both lines
// stay in a single prompt before the Return.
TEST_F(TerminalWindowTest, ActivatesTheTerminalPastesWithControlShiftVThenPressesReturn) {
  start("line one\nline two");
  // Two virtual seconds cover every step from activation to the Return.
  time->advance(Seconds(2));
  EXPECT_THAT(desktop->eventTexts(),
              ElementsAre("activate Terminal", "clipboard clear", "clipboard text:line one\nline two",
                          "key primary+shift+V", "key Return"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->typed);
  EXPECT_EQ(outcome->via, "terminal window");
  EXPECT_EQ(outcome->session, (AgentSession{kAgent, "/dev/pts/1", "/home/u/project", 0}));
  // "(1 running)" counts the single claude process in the table.
  EXPECT_THAT(logged, ElementsAre("TERMINAL: Claude Code: chose pid 700 in /home/u/project on /dev/pts/1 (1 running)",
                                  "TERMINAL: Claude Code runs in GNOME Terminal (pid 500): activating it and pasting "
                                  "with Control+Shift+V",
                                  "TERMINAL: typed into GNOME Terminal (pid 500) and pressed Return"));
}

// The window is typed into only in the keyboard's turn, after the window
// pastes before it, and the turn ends with the Return.
TEST_F(TerminalWindowTest, TypesOnlyInTheKeyboardsTurnAndEndsIt) {
  std::vector<KeyboardTurn> turns;
  // takeKeyboard only records each turn; the test decides when to hand over the keyboard.
  start("fix the build", [&](KeyboardTurn turn) { turns.push_back(std::move(turn)); });
  time->advance(Seconds(2));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_THAT(desktop->eventTexts(), IsEmpty()) << "nothing before its turn";
  bool ended = false;
  // The callback passed to the turn runs when the turn ends.
  turns[0]([&] { ended = true; });
  // Half a second after the turn starts, typing is not finished, so the turn has not ended.
  time->advance(Seconds(0.5));
  EXPECT_FALSE(ended) << "still typing";
  time->advance(Seconds(2));
  EXPECT_THAT(desktop->eventTexts(), ElementsAre("activate Terminal", "clipboard clear", "clipboard text:fix the build",
                                                 "key primary+shift+V", "key Return"));
  EXPECT_TRUE(ended);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->typed);
}

// change edits the process table and the mapped files before start; hint must appear within the
// outcome's hint.
struct RefusalCase {
  const char* what;
  std::function<void(std::vector<ProcessInfo>&, std::vector<std::filesystem::path>&)> change;
  std::string hint;
};

TEST(TerminalWindowRefusals, NothingIsTypedWhereTheKeysCouldReachAnotherProgram) {
  // Both exe and argv are set to the full path, so the terminal is seen under the new program
  // alone.
  const auto exeOf = [](std::vector<ProcessInfo>& t, std::int32_t pid, std::string exe) {
    for (auto& p : t)
      if (p.pid == pid) p.exe = exe, p.argv = {exe};
  };
  const std::vector<RefusalCase> cases = {
      {"xterm pastes only the mouse selection from the keyboard",
       [&](auto& t, auto&) { exeOf(t, kTerminal, "/usr/bin/xterm"); },
       "Claude Code runs in xterm, which has no keyboard shortcut that pastes the clipboard"},
      {"an unknown terminal: its shortcut is not guessed",
       [&](auto& t, auto&) { exeOf(t, kTerminal, "/opt/foo/footerm"); },
       "Claude Code runs in footerm, which has no keyboard shortcut"},
      {"a second tab: the agent's may not be the one on show",
       [](auto& t, auto&) { t.push_back(process(800, kTerminal, "/bin/bash", "/dev/pts/2")); },
       "Claude Code runs in one of several tabs or windows of GNOME Terminal"},
      {"suspended: the shell, not the agent, reads what is typed",
       [](auto& t, auto&) {
         // With the shell in front, keys would reach bash rather than the agent.
         for (auto& p : t)
           if (p.tty) p.terminalForegroundGroup = kShell;
       },
       "Claude Code (in /home/u/project) is not in the foreground of its terminal"},
      {"in a tmux server whose socket is elsewhere",
       [](auto& t, auto&) {
         // t[2] is bash, so the agent's ancestry now passes through tmux. That server's socket is
         // not in tmuxSocketFolders.
         t.push_back(process(400, 1, "/usr/bin/tmux", std::nullopt));
         t[2].ppid = 400;
       },
       "Claude Code runs in a tmux or screen session Deskwave cannot reach"},
      {"in no window of this desktop (a remote login)", [&](auto& t, auto&) { t[2].ppid = 1; },
       "Claude Code runs in a terminal Deskwave cannot reach: not in tmux, and no terminal window"},
  };
  // Five seconds lets any refused delivery report. Not even an activation may reach the desktop.
  for (const auto& c : cases) {
    WindowDesk desk;
    c.change(desk.table, desk.mapped);
    desk.start();
    desk.time->advance(Seconds(5));
    ASSERT_TRUE(desk.outcome) << c.what;
    EXPECT_FALSE(desk.outcome->typed) << c.what;
    EXPECT_THAT(desk.outcome->hint, HasSubstr(c.hint)) << c.what;
    EXPECT_THAT(desk.desktop->eventTexts(), IsEmpty()) << c.what;
  }
}

TEST(TerminalWindowTyping, TypesWhereOnlyTheAgentCanReceiveTheKeys) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ProcessInfo>&, std::vector<std::filesystem::path>&)> change;
  };
  const std::vector<Case> cases = {
      {"a terminal not known by name but built on VTE",
       [](auto& t, auto& mapped) {
         // t[1] is the terminal. Its executable and arguments name no known terminal, so only the
         // mapped VTE library can identify it.
         t[1].exe = "/usr/bin/python3.11";
         t[1].argv = {"python3", "/opt/tiny/term.py"};
         mapped = {"/usr/bin/python3.11", "/usr/lib/x86_64-linux-gnu/libvte-2.91.so.0.7000.6"};
       }},
      {"a terminal the agent opened for a command it runs is not a second tab",
       [](auto& t, auto&) {
         // A second tty under the terminal that descends from the agent itself does not count as
         // another tab.
         t.push_back(process(710, kAgent, "/bin/bash", "/dev/pts/7"));
         t.push_back(process(711, 710, "/usr/bin/make", "/dev/pts/7"));
       }},
      {"the terminal started from another terminal keeps that one as its own",
       [](auto& t, auto&) { t[1].tty = "/dev/pts/9"; }},
  };
  for (const auto& c : cases) {
    WindowDesk desk;
    c.change(desk.table, desk.mapped);
    desk.start();
    desk.time->advance(Seconds(2));
    ASSERT_TRUE(desk.outcome) << c.what;
    EXPECT_TRUE(desk.outcome->typed) << c.what << ": " << desk.outcome->hint;
    // Only key events are compared, so the checks are the same whatever the terminal's name.
    EXPECT_THAT(desk.desktop->eventTexts("key"), ElementsAre("key primary+shift+V", "key Return")) << c.what;
  }
}

TEST(TerminalWindowFocus, NoKeyIsSentOnceTheTerminalDoesNotHaveTheKeyboard) {
  struct Case {
    const char* what;
    // 0 takes the focus back before activation shows; 0.6 takes it after the paste but before the
    // Return.
    double stealAfter;  // seconds after the start when another window takes the focus
    std::vector<std::string> keys;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"activation refused: nothing pasted", 0, {}, "Terminal did not come to the front"},
      {"lost after the paste: not sent", 0.6, {"key primary+shift+V"}, "was pasted into GNOME Terminal but not sent"},
  };
  for (const auto& c : cases) {
    WindowDesk desk;
    desk.start();
    desk.time->advance(Seconds(c.stealAfter));
    // Putting the editor back in front stands for another window taking the focus.
    desk.desktop->frontPid = kEditor;
    desk.time->advance(Seconds(5));
    EXPECT_EQ(desk.desktop->eventTexts("key"), c.keys) << c.what;
    ASSERT_TRUE(desk.outcome) << c.what;
    EXPECT_FALSE(desk.outcome->typed) << c.what;
    EXPECT_THAT(desk.outcome->hint, HasSubstr(c.hint)) << c.what;
  }
}

}  // namespace
}  // namespace deskwave::testing
