/*
 * Tests ResponseWatcher, which after a start delay polls the database, transcript and window
 * readers on a fixed period and hands the first acceptable reply to onResponse, with partial
 * window text going to onPartial. Fake readers answer from scripts and count their polls, and a
 * DebugLog sink collects each message so tests can match lines. VirtualTime drives the clock and
 * executors: advancing it fires the start delay and each poll. The threads tests move polling onto
 * a second virtual time run from another thread to check that nothing gets through after stop().
 */
#include "capture/response_watcher.h"

#include <gmock/gmock.h>

#include <deque>
#include <future>
#include <thread>

#include "platform/runtime/virtual_time.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reader that answers from a script, one answer per poll, and counts its polls.
template <class Base>
class ScriptedReader : public Base {
 public:
  // Every call counts as a poll, even once the script is used up and only empty answers remain.
  std::optional<std::string> pollStableReply() override {
    ++polls;
    if (script.empty()) return std::nullopt;
    auto next = script.front();
    script.pop_front();
    return next;
  }
  std::string lastStatus() const override { return status; }

  std::deque<std::optional<std::string>> script;
  std::string status = "status";
  int polls = 0;
};

// The availability flag decides whether the transcript reader is polled as well.
class FakeDb final : public ScriptedReader<DatabaseReplyReader> {
 public:
  bool dbAvailable() const override { return available; }
  bool available = true;
};
class FakeTranscript final : public ScriptedReader<ReplyReader> {};
class FakeWindow final : public ScriptedReader<WindowReplyReader> {
 public:
  std::string lastReply() const override { return partial; }
  std::string partial;
};

class ResponseWatcherTest : public ::testing::Test {
 protected:
  // The log is made anew for each watcher so its sink feeds this fixture; pid 4242 and the
  // 13-character default prompt show up in the start line.
  std::shared_ptr<ResponseWatcher> watch(const std::string& target, const std::string& prompt = "fix the build") {
    log = DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock,
                           [this](std::string_view line) { logged.push_back(logMessage(line)); });
    auto w = ResponseWatcher::create(4242, target, prompt, WatcherReaders{db, transcript, window}, runtime, log);
    w->onResponse = [this](const std::string& t, const std::string& text) { responses.emplace_back(t, text); };
    w->onPartial = [this](const std::string& text) { partials.push_back(text); };
    return w;
  }
  // Counts log lines containing part, for messages repeated on every poll.
  int count(const std::string& part) const {
    return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<DebugLog> log;
  std::shared_ptr<FakeDb> db = std::make_shared<FakeDb>();
  std::shared_ptr<FakeTranscript> transcript = std::make_shared<FakeTranscript>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::vector<std::string> logged;
  std::vector<std::pair<std::string, std::string>> responses;
  std::vector<std::string> partials;
};

// The capture line is logged at creation, the start line at start(). The first poll comes at 6 s:
// no reply, but the trimmed window text "Fix" goes out as a partial. The poll at 8 s yields
// "Fixed." (6 chars after trimming), which ends the watcher, so polls stay at two.
TEST_F(ResponseWatcherTest, AnyOtherAppIsReadFromItsWindowSixSecondsAfterStart) {
  auto w = watch("Codex");
  w->start();
  EXPECT_THAT(logged, ElementsAre("  Capture: Accessibility window-read (GENERIC \u2014 works on any AI app)",
                                  "\u25B6 start: target='Codex' pid=4242, prompt 13 chars"));
  window->script = {std::nullopt, std::string("  Fixed.\n")};
  window->partial = "  Fix";
  time->advance(Seconds(5.9));
  EXPECT_EQ(window->polls, 0);
  time->advance(Seconds(0.1));
  EXPECT_EQ(window->polls, 1);
  EXPECT_THAT(partials, ElementsAre("Fix"));
  EXPECT_EQ(db->polls + transcript->polls, 0) << "only Cursor uses the premium readers";
  time->advance(Seconds(2));
  EXPECT_THAT(responses, ElementsAre(std::pair<std::string, std::string>("Codex", "Fixed.")));
  EXPECT_THAT(logged, Contains("\u2705 Response via ax: 6 chars \u2014 sending to iPhone"));
  EXPECT_FALSE(w->active());
  time->advance(Seconds(60));
  EXPECT_EQ(window->polls, 2) << "a delivered watcher stops polling";
  EXPECT_THAT(partials, ElementsAre("Fix"));
}

// Polls run every 2 s from 6 s; the transcript is polled only while the database reports itself
// unavailable. The window is held on each poll from 6 s to 44 s, (44 − 6) / 2 + 1 = 20 holds, and
// first read at 46 s.
TEST_F(ResponseWatcherTest, CursorHoldsTheWindowBackAndFallsBackToTranscriptsOnlyWithoutTheDatabase) {
  auto w = watch("Cursor");
  EXPECT_EQ(logged[0], "  Capture: Cursor DB + transcript (premium), Accessibility (generic backup)");
  w->start();
  db->available = true;
  time->advance(Seconds(6));  // first poll
  EXPECT_EQ(db->polls, 1);
  EXPECT_EQ(transcript->polls, 0) << "the database is available";
  db->available = false;
  time->advance(Seconds(2));
  EXPECT_EQ(transcript->polls, 1);
  time->advance(Seconds(36));  // t = 44
  EXPECT_EQ(window->polls, 0);
  EXPECT_EQ(count(" [ax]: holding for premium reader"), 20);
  time->advance(Seconds(2));  // t = 46
  EXPECT_EQ(window->polls, 1);
}

// Lower-case "cursor" still selects the Cursor readers, and the response carries the target as
// given. At 6 s both readers are polled and both answers refused; at 8 s the database answer is
// taken first, so the transcript is not polled that round.
TEST_F(ResponseWatcherTest, TheFirstReaderWithAValidReplyWinsAndDeliversOnce) {
  auto w = watch("cursor");
  db->available = false;
  db->script = {std::string("fix the build"), std::string("from the database")};  // first: an echo
  transcript->script = {std::string("[09:00:00] \u25B6 start: x"), std::string("from the transcript")};
  w->start();
  time->advance(Seconds(6));
  EXPECT_THAT(responses, IsEmpty()) << "an echo and debug-log text are not replies";
  time->advance(Seconds(2));
  EXPECT_THAT(responses, ElementsAre(std::pair<std::string, std::string>("cursor", "from the database")));
  EXPECT_EQ(transcript->polls, 1) << "the database won; the transcript was not polled again";
  time->advance(Seconds(10));
  EXPECT_EQ(responses.size(), 1u);
}

// The deadline is 600 s after start; afterwards no poll or response follows.
TEST_F(ResponseWatcherTest, GivesUpSilentlyAfterTenMinutes) {
  auto w = watch("Zed");
  w->start();
  time->advance(Seconds(599.9));
  EXPECT_TRUE(w->active());
  time->advance(Seconds(0.1));
  EXPECT_FALSE(w->active());
  EXPECT_THAT(logged, Contains("\u23F0 Timeout \u2014 stopping"));
  const int polls = window->polls;
  window->script = {std::string("too late")};
  time->advance(Seconds(10));
  EXPECT_EQ(window->polls, polls);
  EXPECT_THAT(responses, IsEmpty());
}

// "\n" and "\r\n" each become one arrow, so "line one↵line two↵" takes 18 of the 120 characters
// and 102 x's follow.
TEST_F(ResponseWatcherTest, PreviewShowsAtMost120CharactersWithNewlinesMarked) {
  auto w = watch("Zed");
  window->script = {std::string("line one\nline two\r\n") + std::string(200, 'x')};
  w->start();
  time->advance(Seconds(6));
  const std::string expected = "   Preview: \"line one\u21B5line two\u21B5" + std::string(120 - 18, 'x') + "\"";
  EXPECT_THAT(logged, Contains(expected));
}

// Stopping at 3 s, before the 6 s delay, means no poll ever runs; repeated start and stop calls
// are harmless and log one start line.
TEST_F(ResponseWatcherTest, StoppedBeforeTheFirstPollNeverPolls) {
  auto w = watch("Zed");
  w->start();
  w->start();  // a second start changes nothing
  time->advance(Seconds(3));
  w->stop();
  w->stop();
  time->advance(Seconds(60));
  EXPECT_EQ(window->polls, 0);
  EXPECT_EQ(count("\u25B6 start:"), 1);
}

// stop() is final: a later start() does not reactivate the watcher.
TEST_F(ResponseWatcherTest, StoppedWatcherNeverStartsAgain) {
  auto w = watch("Zed");
  w->start();
  w->stop();
  w->start();
  EXPECT_FALSE(w->active());
  time->advance(Seconds(60));
  EXPECT_EQ(window->polls, 0);
}

// A slow poll (the window reader of a large window) is followed by a whole
// period of rest: polls never run back to back.
TEST_F(ResponseWatcherTest, APollStartsAWholePeriodAfterTheSlowOneBeforeIt) {
  // The first call spends 5 s of virtual time inside the poll, so the next start is measured from
  // its end: 6 + 5 + 2 = 13, then 15.
  class SlowWindow final : public WindowReplyReader {
   public:
    explicit SlowWindow(std::shared_ptr<VirtualTime> time) : time_(std::move(time)) {}
    std::optional<std::string> pollStableReply() override {
      startedAt.push_back(time_->elapsed().count());
      if (startedAt.size() == 1) time_->spend(Seconds(5));
      return std::nullopt;
    }
    std::string lastStatus() const override { return "slow"; }
    std::string lastReply() const override { return ""; }
    std::vector<double> startedAt;

   private:
    std::shared_ptr<VirtualTime> time_;
  };
  // The fixture's window is dropped so the watcher gets only this reader, with no database or
  // transcript reader.
  window.reset();
  auto slow = std::make_shared<SlowWindow>(time);
  log = DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock, [](std::string_view) {});
  auto w = ResponseWatcher::create(1, "Zed", "fix it", WatcherReaders{nullptr, nullptr, slow}, runtime, log);
  w->start();
  time->advance(Seconds(14));
  EXPECT_THAT(slow->startedAt, ElementsAre(6.0, 13.0)) << "the first poll took 5 s, from 6 s to 11 s";
  time->advance(Seconds(2));
  EXPECT_THAT(slow->startedAt, ElementsAre(6.0, 13.0, 15.0));
}

// Polls on a thread of their own, stop() on the main thread: the threads meet
// the way they do in the program.
class ResponseWatcherThreadsTest : public ResponseWatcherTest {
 protected:
  // Polls go to a utility executor driven by pollTime, so they run only when pollTime advances,
  // here from another thread.
  ResponseWatcherThreadsTest() { runtime.utility = pollTime->makeExecutor("utility"); }
  std::shared_ptr<VirtualTime> pollTime = VirtualTime::create();
};

// A poll that was already reading when stop() came hands nothing over: not
// the reply it read, nor a partial text.
TEST_F(ResponseWatcherThreadsTest, AStopDuringAPollDeliversNothing) {
  // Blocks inside the poll until released, so stop() lands while a reply is being read.
  class BlockingWindow final : public WindowReplyReader {
   public:
    std::optional<std::string> pollStableReply() override {
      entered.set_value();
      release.get_future().wait();
      return std::string("Fixed the build.");
    }
    std::string lastStatus() const override { return "reading"; }
    std::string lastReply() const override { return "Fixed"; }
    std::promise<void> entered;
    std::promise<void> release;
  };
  auto blocking = std::make_shared<BlockingWindow>();
  log = DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock,
                         [this](std::string_view line) { logged.push_back(logMessage(line)); });
  auto w = ResponseWatcher::create(1, "Zed", "fix it", WatcherReaders{nullptr, nullptr, blocking}, runtime, log);
  w->onResponse = [this](const std::string& t, const std::string& text) { responses.emplace_back(t, text); };
  w->onPartial = [this](const std::string& text) { partials.push_back(text); };
  w->start();
  // Advancing main time schedules the first poll on the utility executor; the thread below runs
  // it.
  time->advance(Seconds(6));  // polling begins
  std::thread poller([this] { pollTime->advance(Seconds(0)); });
  // Waiting here makes sure the poll is under way before stop().
  blocking->entered.get_future().wait();
  w->stop();
  blocking->release.set_value();
  poller.join();
  // Runs any main-thread handoff the finished poll queued, which must deliver nothing.
  time->runUntilIdle();
  EXPECT_THAT(responses, IsEmpty());
  EXPECT_THAT(partials, IsEmpty());
  EXPECT_EQ(count("\u2705 Response via"), 0);
}

// A reply found just before stop() but not yet handed over on the main thread
// is dropped too: once stop() returned, nothing comes.
TEST_F(ResponseWatcherTest, AReplyFoundButNotYetHandedOverIsDroppedByStop) {
  // With a main executor of its own, anything queued for the main thread waits until mainTime
  // runs, so the reply is found and logged but not yet delivered when stop() is called.
  auto mainTime = VirtualTime::create();
  runtime.main = mainTime->makeExecutor("main");
  auto w = watch("Zed");
  window->script = {std::string("Fixed.")};
  w->start();
  time->advance(Seconds(6));
  EXPECT_THAT(logged, Contains("\u2705 Response via ax: 6 chars \u2014 sending to iPhone"));
  w->stop();
  mainTime->runUntilIdle();
  EXPECT_THAT(responses, IsEmpty());
}

// beginCapturePolling (the start delay, on a background thread) and stop() (on
// the main thread) meet without a data race, and whichever wins, no poll runs
// after stop().
TEST_F(ResponseWatcherThreadsTest, StopWhilePollingBeginsLeavesNoPollBehind) {
  // Repeated rounds give the race between the start delay and stop() many chances to go either
  // way; the window is shared, so a poll in one round fails that round and every later one.
  for (int round = 0; round < 20; ++round) {
    auto w = watch("Zed");
    w->start();
    // The start delay fires on this thread while stop() runs on the test thread.
    std::thread startDelay([this] { time->advance(Seconds(6)); });
    w->stop();
    startDelay.join();
    // Runs any poll that was scheduled; pendingTasks then shows nothing is left queued.
    pollTime->advance(Seconds(10));
    EXPECT_FALSE(w->active());
    EXPECT_EQ(window->polls, 0) << "round " << round;
    EXPECT_EQ(pollTime->pendingTasks(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace deskwave::testing
