/*
 * Checks a simulated timeline. Executors queue tasks against it, and advance and runUntilIdle run
 * whatever falls due in time order, then in posting order. The clock it hands out reports the due
 * time of the task being run. Repeating timers reschedule a whole period after each run ends,
 * handles cancel pending work, and a suspend moves the wall and boot clocks but not monotonic time
 * or timers. Executors and clocks do not keep the timeline alive: once it is released they hand
 * out cancelled handles and the zero time. The system clock's boot time and the wall-time
 * formatting helpers are checked here too.
 */
#include "platform/runtime/virtual_time.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/text/time_format.h"

namespace deskwave {
namespace {

using ::testing::ElementsAre;

// Advancing 1.5 s runs a0 (due at 0) and b1 (due at 1). The further 0.5 s reaches 2, where a2 and
// b2 are due at the same moment and run in the order they were posted, a before b.
TEST(VirtualTimeTest, RunsDueTasksInTimeOrderThenSchedulingOrder) {
  auto time = VirtualTime::create();
  auto a = time->makeExecutor("a");
  auto b = time->makeExecutor("b");
  std::vector<std::string> ran;
  a->postAfter(Seconds(2), [&] { ran.push_back("a2"); });
  b->postAfter(Seconds(1), [&] { ran.push_back("b1"); });
  a->post([&] { ran.push_back("a0"); });
  b->postAfter(Seconds(2), [&] { ran.push_back("b2"); });
  time->advance(Seconds(1.5));
  EXPECT_THAT(ran, ElementsAre("a0", "b1"));
  time->advance(Seconds(0.5));
  EXPECT_THAT(ran, ElementsAre("a0", "b1", "a2", "b2"));
  EXPECT_EQ(time->elapsed(), Seconds(2));
}

TEST(VirtualTimeTest, ClockFollowsTheTasksBeingRun) {
  auto time = VirtualTime::create();
  auto clock = time->clock();
  auto ex = time->makeExecutor("main");
  std::vector<double> seen;
  // Each task records clock time relative to the start, so the clock must stand at the task's due
  // time while it runs, not at the end of the advance.
  ex->postAfter(Seconds(0.6), [&] {
    seen.push_back(std::chrono::duration<double>(clock->now() - VirtualTime::defaultStart()).count());
  });
  ex->postAfter(Seconds(8), [&] {
    seen.push_back(std::chrono::duration<double>(clock->now() - VirtualTime::defaultStart()).count());
  });
  time->advance(Seconds(10));
  EXPECT_THAT(seen, ElementsAre(0.6, 8.0));
  // After the last task the clock still moves on to the end of the advance, 10 s in.
  EXPECT_EQ(clock->now(), VirtualTime::defaultStart() + std::chrono::seconds(10));
}

TEST(VirtualTimeTest, CancelledTasksDoNotRun) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  int runs = 0;
  auto handle = ex->postAfter(Seconds(1), [&] { ++runs; });
  handle.cancel();
  // Cancelling a second time is allowed and changes nothing.
  handle.cancel();
  time->advance(Seconds(5));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(handle.cancelled());
  // A cancelled task leaves the queue instead of waiting there to be skipped.
  EXPECT_EQ(time->pendingTasks(), 0u);
}

TEST(VirtualTimeTest, RepeatingTimerFiresOnScheduleUntilCancelledEvenFromInside) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  std::vector<double> at;
  TaskHandle handle;
  handle = ex->repeat(Seconds(6), Seconds(2), [&] {
    at.push_back(time->elapsed().count());
    // The handle is assigned when repeat returns, before advance runs the task, so the captured
    // reference sees a live handle. Cancelling inside the third run stops the timer after the runs
    // at 6, 8 and 10.
    if (at.size() == 3) handle.cancel();
  });
  time->advance(Seconds(30));
  EXPECT_THAT(at, ElementsAre(6.0, 8.0, 10.0));
}

TEST(VirtualTimeTest, ARepeatingTaskThatSpendsTimeRunsAgainAWholePeriodAfterItEnded) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("utility");
  std::vector<double> starts;
  auto handle = ex->repeat(Seconds(1), Seconds(2), [&] {
    starts.push_back(time->elapsed().count());
    // The first run, at 1, spends 5 s and so ends at 6. The next start is a full period of 2
    // later, at 8, then 10 and 12; the runs that would have fallen at 3 and 5 are not made up.
    if (starts.size() == 1) time->spend(Seconds(5));
  });
  time->advance(Seconds(12));
  EXPECT_EQ(starts, (std::vector<double>{1, 8, 10, 12}));
  handle.cancel();
}

TEST(VirtualTimeTest, WorkPostedForNowRunsInTheSameAdvance) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  std::vector<int> ran;
  ex->post([&] {
    ran.push_back(1);
    // Work posted for now joins the current runUntilIdle pass; work posted 1 s ahead waits for an
    // advance.
    ex->post([&] { ran.push_back(2); });
    ex->postAfter(Seconds(1), [&] { ran.push_back(3); });
  });
  time->runUntilIdle();
  EXPECT_THAT(ran, ElementsAre(1, 2));
  time->advance(Seconds(1));
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
}

TEST(VirtualTimeTest, ExecutorsDoNotKeepTheTimelineAlive) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  auto clock = time->clock();
  std::weak_ptr<VirtualTime> weak = time;
  // A task that owns the executor, as components do.
  ex->postAfter(Seconds(1), [ex] {});
  time.reset();
  EXPECT_TRUE(weak.expired());
  ex->post([] {});  // harmless once the timeline is gone
  // With the timeline gone, the clock it handed out reads the zero time point.
  EXPECT_EQ(clock->now(), WallTime{});
}

TEST(VirtualTimeTest, RepeatingTimerStopsWhenCancelledFromOutside) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  std::vector<double> at;
  auto handle = ex->repeat(Seconds(1), Seconds(3), [&] { at.push_back(time->elapsed().count()); });
  time->advance(Seconds(10));  // a task due exactly at the end of an advance runs in it
  EXPECT_THAT(at, ElementsAre(1.0, 4.0, 7.0, 10.0));
  // The one pending task is the next run, due at 13.
  EXPECT_EQ(time->pendingTasks(), 1u);
  handle.cancel();
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(time->pendingTasks(), 0u);
  time->advance(Seconds(30));
  EXPECT_EQ(at.size(), 4u);

  // With no first delay it fires at once.
  std::vector<double> fromNow;
  // Elapsed time is 40 here: 10 from the first advance plus 30. A zero first delay runs at 40,
  // then at 40.5 and 41; the last is due exactly at the end of the one-second advance.
  auto immediate = ex->repeat(Seconds(0), Seconds(0.5), [&] { fromNow.push_back(time->elapsed().count()); });
  time->advance(Seconds(1));
  immediate.cancel();
  EXPECT_THAT(fromNow, ElementsAre(40.0, 40.5, 41.0));
}

TEST(VirtualTimeTest, WorkPostedDuringAnAdvanceRunsAtItsOwnTimeWithinIt) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  std::vector<std::pair<std::string, double>> ran;
  auto note = [&](std::string what) { ran.emplace_back(std::move(what), time->elapsed().count()); };
  ex->postAfter(Seconds(1), [&] {
    note("first");
    ex->post([&] { note("now"); });
    // A negative delay counts as now, so it runs at 1, right after the task posted just before it.
    ex->postAfter(Seconds(-5), [&] { note("negative delay"); });
    ex->postAfter(Seconds(0.5), [&] { note("half later"); });
    ex->postAfter(Seconds(1), [&] { note("at the end"); });
    ex->postAfter(Seconds(1.5), [&] { note("after the end"); });
  });
  time->advance(Seconds(2));
  using P = std::pair<std::string, double>;
  EXPECT_THAT(ran, ElementsAre(P{"first", 1.0}, P{"now", 1.0}, P{"negative delay", 1.0}, P{"half later", 1.5},
                               P{"at the end", 2.0}));
  EXPECT_EQ(time->elapsed(), Seconds(2));
  // The task due at 2.5 lies past the end of the advance and stays queued.
  EXPECT_EQ(time->pendingTasks(), 1u);
  time->advance(Seconds(0.5));
  EXPECT_EQ(ran.back(), (P{"after the end", 2.5}));
}

TEST(VirtualTimeTest, AdvancingByZeroRunsOnlyWhatIsDueNow) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  auto clock = time->clock();
  const auto monoStart = clock->monotonic();
  std::vector<int> ran;
  ex->post([&] { ran.push_back(1); });
  // One microsecond ahead is not due at elapsed 0. Neither advance(0) nor runUntilIdle runs it,
  // and neither moves the monotonic clock.
  ex->postAfter(Seconds(1e-6), [&] { ran.push_back(2); });
  time->advance(Seconds(0));
  EXPECT_THAT(ran, ElementsAre(1));
  time->runUntilIdle();
  EXPECT_THAT(ran, ElementsAre(1));
  EXPECT_EQ(time->elapsed(), Seconds(0));
  EXPECT_EQ(clock->monotonic(), monoStart);
  time->advance(Seconds(1e-6));
  EXPECT_THAT(ran, ElementsAre(1, 2));
  EXPECT_EQ(clock->monotonic() - monoStart, std::chrono::microseconds(1));
}

TEST(VirtualTimeTest, ExecutorsOfADeadTimelineHandOutCancelledHandles) {
  auto time = VirtualTime::create();
  auto ex = time->makeExecutor("main");
  time.reset();
  bool ran = false;
  // After the timeline is released, posting neither queues nor runs anything; the handle comes
  // back already cancelled.
  EXPECT_TRUE(ex->postAfter(Seconds(1), [&] { ran = true; }).cancelled());
  EXPECT_TRUE(ex->repeat(Seconds(1), Seconds(1), [&] { ran = true; }).cancelled());
  EXPECT_FALSE(ran);
}

TEST(VirtualTimeTest, ASuspendMovesTheWallAndBootClocksButNotMonotonicTimeOrTimers) {
  auto time = VirtualTime::create();
  auto clock = time->clock();
  auto ex = time->makeExecutor("main");
  std::vector<double> ran;  // monotonic seconds at each run
  // First run at 10 s of monotonic time, then every 10 s.
  auto handle = ex->repeat(Seconds(10), Seconds(10), [&] { ran.push_back(time->elapsed().count()); });
  time->advance(Seconds(4));
  const auto wall = clock->now();
  const auto mono = clock->monotonic();
  const auto boot = clock->sinceBoot();

  // Sleeping one hour at monotonic 4 runs nothing and leaves elapsed at 4, so the timer is still 6
  // s of waking time away.
  time->suspend(Seconds(3600));
  EXPECT_THAT(ran, ::testing::IsEmpty()) << "nothing runs while asleep";
  EXPECT_EQ(clock->now() - wall, std::chrono::hours(1));
  EXPECT_EQ(clock->sinceBoot() - boot, std::chrono::hours(1));
  EXPECT_EQ(clock->monotonic(), mono);
  EXPECT_EQ(time->elapsed(), Seconds(4));

  time->advance(Seconds(6));  // the timer is due 6 s of waking time later, as before the sleep
  EXPECT_THAT(ran, ElementsAre(10.0));
  EXPECT_EQ(clock->sinceBoot() - boot, std::chrono::seconds(3606));
  // Wall time adds the 10 waking seconds to the hour slept: 3610 s past the start.
  EXPECT_EQ(clock->now(), VirtualTime::defaultStart() + std::chrono::seconds(3610));
  handle.cancel();
}

// The system's boot time is the uptime the kernel reports, sleep included,
// and never behind the monotonic clock (which leaves the sleep out).
TEST(SystemClockTest, BootTimeIsTheUptimeAndNeverBehindMonotonicTime) {
  SystemClock clock;
  const auto mono = clock.monotonic();
  const auto boot = clock.sinceBoot();
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  ASSERT_GT(uptime, 0.0);
  // The uptime file is read after the clock, so the two are compared within one second.
  EXPECT_NEAR(std::chrono::duration<double>(boot.time_since_epoch()).count(), uptime, 1.0);
  EXPECT_GE(boot.time_since_epoch(), mono.time_since_epoch());
  // A later read of boot time must not go backwards.
  EXPECT_LE(boot, clock.sinceBoot());
}

// Sets the TZ variable for one test.
class ScopedTimeZone {
 public:
  // Keeps any previous TZ so the destructor can restore it. tzset makes the C library read the
  // variable again before local-time conversions.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Without a previous value, TZ is removed rather than left set.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFormatTest, ReferenceDateSecondsRoundTrip) {
  const auto start = VirtualTime::defaultStart();  // 2026-01-01 00:00:00 UTC
  // 1767225600 − 788918400 = 978307200, which is the offset between the Unix epoch and the
  // reference date checked on the next line.
  EXPECT_EQ(secondsSince1970(start), 1767225600.0);
  EXPECT_EQ(secondsSinceReferenceDate(start), 788918400.0);
  EXPECT_EQ(fromSecondsSinceReferenceDate(0), WallTime{} + std::chrono::seconds(978307200));
  // A double holds today's stamps to a fraction of a microsecond.
  const auto quarter = fromSecondsSinceReferenceDate(788918400.25) - (start + std::chrono::milliseconds(250));
  EXPECT_LT(std::chrono::abs(quarter), std::chrono::microseconds(1));
  // −978307200 seconds from the reference date lands back on the Unix epoch, the zero WallTime.
  EXPECT_EQ(fromSecondsSinceReferenceDate(-978307200.0), WallTime{});
  // A damaged stamp must not become undefined behaviour; it reads as the reference date.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(fromSecondsSinceReferenceDate(bad), fromSecondsSinceReferenceDate(0)) << bad;
}

TEST(TimeFormatTest, TimeOfDayIsLocal) {
  const auto t = VirtualTime::defaultStart() + std::chrono::seconds(3661) + std::chrono::milliseconds(999);
  {
    ScopedTimeZone utc("UTC0");
    // 3661 s is 1 h 1 min 1 s; the extra 999 ms are dropped rather than rounded up.
    EXPECT_EQ(localTimeOfDay(t), "01:01:01");
    // One second before the start, in UTC, is the last second of the previous day.
    EXPECT_EQ(localTimeOfDay(VirtualTime::defaultStart() - std::chrono::seconds(1)), "23:59:59");
  }
  // In the POSIX TZ form IST-5:30, the zone is 5 h 30 min ahead of UTC, so 01:01:01 reads
  // 06:31:01.
  ScopedTimeZone india("IST-5:30");
  EXPECT_EQ(localTimeOfDay(t), "06:31:01");
}

}  // namespace
}  // namespace deskwave
