// The tmux path against real tmux servers of the test's own, whose panes run
// the recorder (recorder.py) in place of an agent.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/runtime/virtual_time.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "terminal/terminal_delivery.h"
#include "terminal/terminal_test_support.h"

namespace deskwave::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The markers that open and close a bracketed paste, as the recorder receives them around each
// prompt.
const std::string kStart = "\x1b[200~", kEnd = "\x1b[201~";

class TmuxDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TMUX");  // a tmux around the test run is not the test's
    // The folder the delivery searches for sockets, closed to everyone but the owner.
    std::filesystem::create_directories(sockets);
    ::chmod(sockets.c_str(), 0700);
    // The pid and a counter make each recorder's script name unique across processes and tests.
    // program matches the agent by that script name, so only panes of this test qualify.
    static std::atomic<int> count{0};
    const auto name = "recorder-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".py";
    std::filesystem::copy_file(DESKWAVE_TERMINAL_RECORDER, home.path() / name);
    recorder = home.path() / name;
    program = {"Recorder", {}, {name}};
  }

  // tmux can be replaced by another executable. That is how the failing-step test makes one
  // command fail.
  std::shared_ptr<TerminalDelivery> makeDelivery(std::function<std::vector<ProcessInfo>()> processes = {},
                                                 std::filesystem::path tmux = "tmux") {
    TerminalDelivery::Options options;
    options.tmux = std::move(tmux);
    options.tmuxSocketFolders = {sockets};
    options.log = [this](const std::string& line) { logged.push_back(line); };
    return TerminalDelivery::create(runtime, desktop, std::move(processes), options);
  }

  // Delivers and plays the whole timeline; the tmux commands run as the
  // utility tasks do, within `advance`.
  TerminalOutcome deliver(TerminalDelivery& delivery, const std::string& text, LastWritten lastWritten = {},
                          const AgentProgram* other = nullptr) {
    std::optional<TerminalOutcome> outcome;
    delivery.deliver(other ? *other : program, text, std::move(lastWritten),
                     [&](const TerminalOutcome& o) { outcome = o; });
    // The tmux commands run within these two virtual seconds. A missing outcome fails the check
    // and returns an empty outcome, so the later checks fail instead of crashing.
    time->advance(Seconds(2));
    EXPECT_TRUE(outcome) << "done was called";
    return outcome.value_or(TerminalOutcome{});
  }

  std::filesystem::path record(const std::string& name) const { return home.path() / (name + ".bytes"); }

  TempHome home;
  std::filesystem::path sockets = home.path() / "tmux";
  std::filesystem::path recorder;
  AgentProgram program;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.clock);
  std::vector<std::string> logged;
};

// All cases share one pane. Each compares only the bytes added since `before`.
TEST_F(TmuxDeliveryTest, APromptArrivesAsOneBracketedPasteThenEnter) {
  TmuxServer server(sockets / "work", recorder);
  const auto pane = server.addPane(record("agent"));
  ASSERT_FALSE(pane.empty());
  auto delivery = makeDelivery();

  struct Case {
    const char* what;
    std::string text;
    bool inCopyMode;
    std::string bytes;
  };
  // Each line end arrives as CR inside a single paste, and one more CR after the end marker
  // presses Enter.
  const std::vector<Case> cases = {
      {"several lines stay one prompt (tmux sends line ends as CR, as a terminal does)",
       "first line\nsecond line\n\nlast", false, kStart + "first line\rsecond line\r\rlast" + kEnd + "\r"},
      {"text beyond ASCII arrives intact", "Grüße — 日本語 ✓ 🎉", false, kStart + "Grüße — 日本語 ✓ 🎉" + kEnd + "\r"},
      {"a pane the user left in copy mode gets the prompt, not the mode", "scrolled away", true,
       kStart + "scrolled away" + kEnd + "\r"},
  };
  for (const auto& c : cases) {
    if (c.inCopyMode) {
      // The pane enters copy mode before delivery; the expected bytes show the prompt still
      // reaches the recorder.
      ASSERT_TRUE(server.run({"copy-mode", "-t", pane}).succeeded());
    }
    const auto before = received(record("agent"));
    const auto outcome = deliver(*delivery, c.text);
    EXPECT_TRUE(outcome.typed) << c.what << ": " << outcome.hint;
    EXPECT_EQ(outcome.via, "tmux") << c.what;
    ASSERT_TRUE(outcome.session) << c.what;
    EXPECT_EQ(outcome.session->pid, server.panePid(pane)) << c.what;
    EXPECT_EQ(outcome.session->tty, server.paneTty(pane)) << c.what << ": the terminal as tmux names it";
    EXPECT_EQ(server.settled(pane, record("agent")), before + c.bytes) << c.what;
  }
  EXPECT_THAT(desktop->eventTexts(), IsEmpty()) << "no keystroke through the desktop";
  // The paste buffer the delivery used must be deleted afterwards.
  EXPECT_EQ(server.run({"list-buffers"}).out, "") << "no paste buffer is left behind";
}

TEST_F(TmuxDeliveryTest, PromptsGivenTogetherAreTypedOneAfterTheOther) {
  TmuxServer server(sockets / "work", recorder);
  const auto pane = server.addPane(record("agent"));
  ASSERT_FALSE(pane.empty());
  auto delivery = makeDelivery();
  std::vector<std::string> done;
  // Both prompts are given before any time passes; the done order and the bytes show the second is
  // sent only after the first's Enter.
  for (const auto* text : {"first", "second"})
    delivery->deliver(program, text, {}, [&, text](const TerminalOutcome& o) {
      done.push_back(std::string(text) + (o.typed ? " typed" : " not typed"));
    });
  time->advance(Seconds(2));
  EXPECT_THAT(done, ::testing::ElementsAre("first typed", "second typed"));
  EXPECT_EQ(server.settled(pane, record("agent")), kStart + "first" + kEnd + "\r" + kStart + "second" + kEnd + "\r");
}

// Two servers hold four recorder panes: a and newest on the first, b1 and the target (working in a
// folder with a space) on the second.
TEST_F(TmuxDeliveryTest, TheChosenSessionsPaneAmongSeveralPanesAndServersGetsIt) {
  TmuxServer first(sockets / "first", recorder), second(sockets / "second", recorder);
  const auto a = first.addPane(record("a"));
  const auto b1 = second.addPane(record("b1"));
  const auto targetFolder = home.path() / "b2 project";
  std::filesystem::create_directories(targetFolder);
  const auto target = second.addPane(record("b2"), targetFolder);
  ASSERT_FALSE(target.empty());
  const auto targetPid = second.panePid(target);
  // The chosen session is the one whose transcript was written last, though
  // it is not the newest process.
  const auto newest = first.addPane(record("newest"));
  ASSERT_FALSE(a.empty() || b1.empty() || newest.empty());
  auto delivery = makeDelivery();

  // The last-written callback dates only the target's session; every other session has no time, so
  // the target wins although newest started later.
  const auto outcome = deliver(*delivery, "for b2 only", [&](const AgentSession& s) -> std::optional<WallTime> {
    if (s.pid == targetPid) return runtime.clock->now();
    return std::nullopt;
  });
  ASSERT_TRUE(outcome.typed) << outcome.hint;
  EXPECT_EQ(outcome.session->pid, targetPid);
  EXPECT_EQ(second.settled(target, record("b2")), kStart + "for b2 only" + kEnd + "\r");
  EXPECT_EQ(first.settled(a, record("a")), "");
  EXPECT_EQ(second.settled(b1, record("b1")), "");
  EXPECT_EQ(first.settled(newest, record("newest")), "");
  EXPECT_THAT(logged, Contains(HasSubstr("chose pid " + std::to_string(targetPid) + " in " + targetFolder.string() +
                                         " on /dev/pts/")));
  EXPECT_THAT(logged, Contains(HasSubstr("(4 running)")));
}

// The bystander pane runs the recorder, but the program looked for is named by an executable that
// nothing runs.
TEST_F(TmuxDeliveryTest, WithoutASessionNothingIsTypedAnywhere) {
  TmuxServer server(sockets / "work", recorder);
  const auto bystander = server.addPane(record("bystander"));
  ASSERT_FALSE(bystander.empty());
  auto delivery = makeDelivery();
  const AgentProgram absent{"Claude Code", {"deskwave-test-no-such-agent"}, {}};

  const auto outcome = deliver(*delivery, "hello", {}, &absent);
  EXPECT_FALSE(outcome.typed);
  EXPECT_EQ(outcome.via, "");
  EXPECT_EQ(outcome.session, std::nullopt);
  EXPECT_EQ(outcome.hint, "Claude Code is not running in a terminal on this computer.");
  EXPECT_THAT(logged, Contains("TERMINAL: no Claude Code session in a terminal"));
  EXPECT_EQ(server.settled(bystander, record("bystander")), "");
  EXPECT_THAT(desktop->eventTexts(), IsEmpty());
}

TEST_F(TmuxDeliveryTest, AFailingTmuxStepIsReportedAndNothingIsSent) {
  TmuxServer server(sockets / "work", recorder);
  const auto pane = server.addPane(record("agent"));
  ASSERT_FALSE(pane.empty());
  // tmux that lists panes but cannot load a buffer.
  const auto failing = home.path() / "failing-tmux";
  // The script fails only when its third argument is load-buffer, printing the message to stderr;
  // otherwise it runs the real tmux with the same arguments. That message must appear in the hint
  // and the log.
  std::ofstream(failing) << "#!/bin/sh\n"
                            "if [ \"$3\" = load-buffer ]; then echo 'no space for the buffer' >&2; exit 1; fi\n"
                            "exec tmux \"$@\"\n";
  // Owner read, write and execute, so the delivery can run the script.
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  auto delivery = makeDelivery({}, failing);

  const auto outcome = deliver(*delivery, "lost?");
  EXPECT_FALSE(outcome.typed);
  EXPECT_THAT(outcome.hint,
              HasSubstr("could not type into the tmux pane of Recorder (load-buffer: no space for the buffer)"));
  EXPECT_THAT(logged, Contains(HasSubstr("failed: load-buffer: no space for the buffer, not typed")));
  EXPECT_EQ(server.settled(pane, record("agent")), "");
}

TEST_F(TmuxDeliveryTest, EnterIsNotPressedWhenTheAgentLeftTheForegroundAfterThePaste) {
  TmuxServer server(sockets / "work", recorder);
  const auto pane = server.addPane(record("agent"));
  ASSERT_FALSE(pane.empty());
  const auto agentPid = server.panePid(pane);
  // The second look at the process table (before Enter) finds a shell in
  // front of the agent, as after the agent was suspended.
  int looks = 0;
  // The first listing is the real one. Later listings give the agent's row a foreground group
  // other than its own, as if something else were in front.
  auto delivery = makeDelivery([&] {
    auto table = listProcesses();
    if (++looks > 1)
      for (auto& p : table)
        if (p.pid == agentPid) p.terminalForegroundGroup = p.processGroup + 1;
    return table;
  });

  const auto outcome = deliver(*delivery, "rm -rf build");
  EXPECT_FALSE(outcome.typed);
  EXPECT_THAT(outcome.hint, HasSubstr("it was not sent"));
  // The paste arrived, but no CR follows it.
  EXPECT_EQ(server.settled(pane, record("agent")), kStart + "rm -rf build" + kEnd) << "no Enter after the paste";
}

}  // namespace
}  // namespace deskwave::testing
