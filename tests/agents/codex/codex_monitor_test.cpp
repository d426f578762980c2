#include <gmock/gmock.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "agents/codex/codex_activity_monitor.h"
#include "agents/codex/codex_session_monitor.h"
#include "platform/files/tree_watcher.h"
#include "platform/runtime/virtual_time.h"
#include "platform/store/memory_settings_store.h"
#include "rollout_fixture.h"
#include "support/fake_tree_changes.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace codex;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kProject = "/home/dev/project";

class CodexRollouts : public ::testing::Test {
 protected:
  fs::path rollout(const std::string& name) const {
    return home.path() / ".codex" / "sessions" / "2026" / "01" / "01" /
           ("rollout-2026-01-01T00-00-00-" + name + ".jsonl");
  }
  // Writes the rollout with a modification time `modified` seconds after the start.
  void write(const fs::path& file, const std::vector<std::string>& lines, double modified) {
    writeBytes(file, joinLines(lines), at(modified));
  }
  static void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  void poll() { time->advance(Seconds(2)); }

  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
};

// ---- The mirror

class CodexMirrorTest : public CodexRollouts {
 protected:
  std::shared_ptr<CodexSessionMonitor> monitor(std::shared_ptr<TreeChanges> changes = nullptr) {
    auto m = CodexSessionMonitor::create(runtime, home.path(), settings, log, std::move(changes));
    m->onReply = [this](const std::string& t) { events.push_back("reply: " + t); };
    m->onUserPrompt = [this](const std::string& t) { events.push_back("prompt: " + t); };
    m->onQuestion = [this](const std::string& t, auto&, auto&) { events.push_back("question: " + t); };
    return m;
  }

  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::vector<std::string> logged;
  // The log's own timers (folding repeated lines) run on a clock of their own,
  // so that the tasks left on `time` are the monitor's.
  std::shared_ptr<VirtualTime> logTime = VirtualTime::create();
  std::shared_ptr<DebugLog> log =
      DebugLog::create(home.paths().debugLogFile(), logTime->makeExecutor("log"), runtime.clock,
                       [this](std::string_view line) { logged.push_back(logMessage(line)); });
  std::vector<std::string> events;
};

TEST_F(CodexMirrorTest, FirstStartLeavesTheHistoryAndMirrorsWhatFollows) {
  time->advance(Seconds(60));
  const auto file = rollout("a");
  std::vector<std::string> lines = {sessionMeta(10, kProject), environmentContext(10)};
  append(lines, turn(10, "old prompt", "old reply"));
  append(lines, {taskStarted(50), prompt(50, "asked before the start"), agentMessage(51, "Looking.", "commentary")});
  write(file, lines, 51);
  auto m = monitor();
  m->start();
  poll();
  EXPECT_THAT(events, IsEmpty());

  append(lines, {functionCall(61), functionOutput(62), agentMessage(63, "Found it."), taskComplete(63.1, "Found it.")});
  append(lines, turn(65, "Merci \u2014 et ensuite ? \U0001F680", "Ensuite, les tests."));
  write(file, lines, 66);
  poll();
  EXPECT_THAT(events, ElementsAre("reply: Found it.", "prompt: Merci \u2014 et ensuite ? \U0001F680",
                                  "reply: Ensuite, les tests."));
  EXPECT_THAT(logged, Contains("CodexMonitor: watching Codex conversations (continuous)"));
  EXPECT_THAT(logged, Contains("CodexMonitor: new user prompt (22 chars) \u2192 mirroring"));
  EXPECT_THAT(logged, Contains("CodexMonitor: new reply (9 chars) \u2192 mirroring"));

  m->start();  // a second start changes nothing
  write(file, lines, 68);
  poll();
  EXPECT_EQ(events.size(), 3u);
}

// Codex writes a line in pieces: a line that does not parse yet is read again
// at the next change, and a reply is reported once its turn completes.
TEST_F(CodexMirrorTest, AHalfWrittenLastLineIsReadAgainAndReportedOnce) {
  const auto file = rollout("a");
  auto m = monitor();
  m->start();
  poll();
  const auto head = joinLines(
      {sessionMeta(3, kProject), taskStarted(3), prompt(3, "Explain"), agentMessage(4, "Because.", "commentary")});
  const auto last = taskComplete(5, "Because.");
  writeBytes(file, head + last.substr(0, last.size() / 2), at(5));
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain"));
  writeBytes(file, head + last, at(6));  // complete, without its line break yet
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain"));
  writeBytes(file, head + last + "\n" + prompt(7, "Next").substr(0, 20), at(7));
  poll();
  writeBytes(file, head + last + "\n" + prompt(7, "Next") + "\n", at(8));
  poll();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain", "reply: Because.", "prompt: Next"));
}

TEST_F(CodexMirrorTest, AnInterruptedTurnGivesNoReplyAndTheNextTurnIsMirrored) {
  const auto file = rollout("a");
  auto m = monitor();
  m->start();
  std::vector<std::string> lines = {
      sessionMeta(1, kProject),
      taskStarted(1),
      prompt(1, "Tell a long story"),
      agentMessage(2, "Once upon", "commentary"),
      tokenCount(3),
      userMessage(3, {{"<turn_aborted>\nThe user interrupted.\n</turn_aborted>", "harness"}}),
      turnAborted(3)};
  write(file, lines, 3);
  poll();
  append(lines, turn(4, "Shorter, please", "The end."));
  write(file, lines, 5);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Tell a long story", "prompt: Shorter, please", "reply: The end."));
}

// Two terminals at once: each session is mirrored, in the order written.
TEST_F(CodexMirrorTest, TwoSessionsWrittenAlternatelyAreBothMirrored) {
  auto m = monitor();
  m->start();
  const auto left = rollout("left");
  const auto right = rollout("right");
  std::vector<std::string> l = {sessionMeta(1, "/home/dev/app"), taskStarted(1), prompt(1, "left one")};
  std::vector<std::string> r = {sessionMeta(2, "/home/dev/lib"), taskStarted(2), prompt(2, "right one")};
  write(left, l, 1);
  write(right, r, 2);
  poll();
  append(l, {agentMessage(5, "left reply"), taskComplete(5.1, "left reply")});
  write(left, l, 5);
  append(r, {agentMessage(3, "right, part one", "commentary")});
  write(right, r, 3);
  poll();
  append(r, {agentMessage(7, "right reply"), taskComplete(7.1, "right reply")});
  write(right, r, 7);
  append(l, {taskStarted(6), prompt(6, "left two")});
  write(left, l, 6);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: left one", "prompt: right one", "reply: left reply", "prompt: left two",
                                  "reply: right reply"));
}

// Progress is kept per session across a restart: what was written while the
// program was not running is mirrored once, in every session, new ones too.
TEST_F(CodexMirrorTest, ARestartGoesOnWhereItStopped) {
  auto first = monitor();
  first->start();
  const auto a = rollout("a");
  const auto b = rollout("b");
  std::vector<std::string> la = {sessionMeta(1, kProject)};
  append(la, turn(1, "a1", "a1 reply"));
  std::vector<std::string> lb = {sessionMeta(3, kProject), taskStarted(3), prompt(3, "b1"),
                                 agentMessage(4, "b1 answered")};
  write(a, la, 2);
  write(b, lb, 4);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: a1", "reply: a1 reply", "prompt: b1"));
  const auto stored = nlohmann::json::parse(settings->getString(CodexSessionMonitor::kSessionsKey).value_or("{}"));
  EXPECT_EQ(stored["offsets"][a.string()], fs::file_size(a));
  EXPECT_LT(stored["offsets"][b.string()], fs::file_size(b)) << "the turn still collecting is read again";
  first.reset();
  time->runUntilIdle();
  EXPECT_EQ(time->pendingTasks(), 0u) << "a destroyed monitor stops polling";

  events.clear();
  time->advance(Seconds(30));                    // not running meanwhile
  append(lb, {taskComplete(40, std::nullopt)});  // the reply is the message read before the restart
  write(b, lb, 40);
  std::vector<std::string> lc = {sessionMeta(41, kProject)};
  append(lc, turn(41, "c1", "c1 reply"));
  write(rollout("c"), lc, 42);
  auto second = monitor();
  second->start();
  poll();
  EXPECT_THAT(events, ElementsAre("reply: b1 answered", "prompt: c1", "reply: c1 reply"));
  write(a, la, 50);  // touched without new lines
  poll();
  EXPECT_EQ(events.size(), 3u);
}

// A subagent's session holds prompts the model wrote: never mirrored. A
// rollout whose first line is still being written is read once it is whole.
TEST_F(CodexMirrorTest, OnlyDeskSessionsAreMirroredEachAsAWholeOnceItsFirstLineIsWhole) {
  auto m = monitor();
  m->start();
  poll();
  std::vector<std::string> sub = {sessionMeta(1, kProject, true)};
  append(sub, turn(1, "SUB TASK please", "Sub reply"));
  write(rollout("sub"), sub, 2);
  const auto meta = sessionMeta(1, kProject);
  writeBytes(rollout("desk"), meta.substr(0, meta.size() - 5), at(2));
  poll();
  std::vector<std::string> desk = {meta};
  append(desk, turn(3, "Spawn a helper", "The helper is done."));
  write(rollout("desk"), desk, 4);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Spawn a helper", "reply: The helper is done."));
}

// Hooks run on the main thread after the poll: a monitor destroyed meanwhile
// delivers nothing.
TEST_F(CodexMirrorTest, NothingIsDeliveredAfterTheMonitorIsGone) {
  struct HeldExecutor final : Executor {
    void post(std::function<void()> work) override { held.push_back(std::move(work)); }
    TaskHandle postAfter(Seconds, std::function<void()> work) override {
      post(std::move(work));
      return {};
    }
    TaskHandle repeat(Seconds, Seconds, std::function<void()>) override { return {}; }
    std::deque<std::function<void()>> held;
  };
  const auto main = std::make_shared<HeldExecutor>();
  runtime.main = main;
  auto m = monitor();
  m->start();
  std::vector<std::string> lines = {sessionMeta(1, kProject)};
  append(lines, turn(1, "Hello", "Hi."));
  write(rollout("a"), lines, 2);
  poll();
  ASSERT_FALSE(main->held.empty());
  m.reset();
  for (auto& work : main->held) work();
  EXPECT_THAT(events, IsEmpty());
}

// With the real watcher on the sessions tree (made later, a folder per day),
// each rollout written is mirrored once.
TEST_F(CodexMirrorTest, WithTheTreeWatchedEveryChangeIsMirroredOnce) {
  auto m = monitor(std::make_shared<InotifyTreeWatcher>(codexSessionsRoot(home.path())));
  m->start();
  poll();
  const auto file = rollout("a");
  std::vector<std::string> lines = {sessionMeta(3, kProject), environmentContext(3)};
  append(lines, turn(3, "Explain", "Because."));
  write(file, lines, 4);
  poll();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain", "reply: Because."));
  append(lines, turn(6, "More", "Sure."));
  write(file, lines, 7);
  poll();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain", "reply: Because.", "prompt: More", "reply: Sure."));
}

// ---- The activity tab

class CodexActivityTest : public CodexRollouts {
 protected:
  std::shared_ptr<CodexActivityMonitor> monitor(std::shared_ptr<TreeChanges> changes = nullptr) {
    auto m = CodexActivityMonitor::create(runtime, home.path(), std::move(changes));
    m->onPartial = [this](const std::optional<std::string>& t) {
      posted.push_back(t ? "partial: " + *t : "no partial");
    };
    m->onTurnRunning = [this](bool running) { posted.push_back(running ? "running" : "ended"); };
    return m;
  }
  // What was posted since the last call.
  std::vector<std::string> taken() { return std::exchange(posted, {}); }

  std::vector<std::string> posted;
};

// Each step of a turn with a tool call, and what the tab hears of it: only
// changes, in the order start, text, end.
TEST_F(CodexActivityTest, ATurnStartsGrowsAndEndsWithOnePostPerChange) {
  auto m = monitor();
  m->start();
  poll();
  std::vector<std::string> lines = {sessionMeta(1, kProject), environmentContext(1)};
  write(rollout("a"), lines, 1);
  poll();
  struct Step {
    std::vector<std::string> written;
    std::vector<std::string> heard;
  };
  const std::vector<Step> steps = {
      {{taskStarted(2), prompt(2, "Run the tests")}, {"running"}},
      {{agentMessage(3, "Running them.", "commentary")}, {"partial: Running them."}},
      {{functionCall(4), tokenCount(4)}, {}},
      {{functionOutput(5)}, {}},
      {{agentMessage(6, "All pass.")}, {"partial: Running them.\nAll pass."}},
      {{taskComplete(7, "All pass.")}, {"no partial", "ended"}},
      {{tokenCount(8)}, {}},
      {{taskStarted(9), prompt(9, "Again"), agentMessage(10, "Once more.", "commentary")},
       {"running", "partial: Once more."}},
      {{userMessage(11, {{"<turn_aborted>\n</turn_aborted>", "harness"}}), turnAborted(11)}, {"no partial", "ended"}},
      {{taskStarted(12), prompt(12, "Quick one"), agentMessage(13, "Done."), taskComplete(13, "Done.")}, {}},
  };
  double written = 1;
  for (const auto& step : steps) {
    append(lines, step.written);
    write(rollout("a"), lines, ++written);
    poll();
    poll();  // unchanged: nothing more
    EXPECT_EQ(taken(), step.heard) << step.written.back();
  }
}

// A poll while the sessions tree has not changed reads nothing: a turn
// written behind the watcher's back is heard once a change is reported.
TEST_F(CodexActivityTest, AnUnchangedTreeIsNotRead) {
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(tree);
  m->start();
  std::vector<std::string> lines = {sessionMeta(1, kProject), taskStarted(1), prompt(1, "Run it")};
  write(rollout("a"), lines, 1);
  poll();
  EXPECT_THAT(taken(), ElementsAre("running"));
  append(lines, {agentMessage(2, "Ran."), taskComplete(2, "Ran.")});
  write(rollout("a"), lines, 2);
  poll();
  EXPECT_THAT(taken(), IsEmpty()) << "no change reported: nothing read";
  tree->change();
  poll();
  poll();
  EXPECT_THAT(taken(), ElementsAre("ended"));
}

// The tab follows the newest desk session; a subagent's newer rollout does
// not take it over.
TEST_F(CodexActivityTest, TheNewestDeskSessionIsFollowedNotASubagents) {
  auto m = monitor();
  m->start();
  write(rollout("desk"), {sessionMeta(1, kProject), taskStarted(1), prompt(1, "Spawn a helper")}, 1);
  poll();
  EXPECT_THAT(taken(), ElementsAre("running"));
  write(rollout("sub"),
        {sessionMeta(2, kProject, true), taskStarted(2), prompt(2, "SUB TASK"), agentMessage(3, "Sub says")}, 3);
  poll();
  EXPECT_THAT(taken(), IsEmpty());
  write(rollout("other"), {sessionMeta(4, "/home/dev/lib")}, 4);  // another desk session, idle
  poll();
  EXPECT_THAT(taken(), ElementsAre("ended"));
}

}  // namespace
}  // namespace deskwave::testing
