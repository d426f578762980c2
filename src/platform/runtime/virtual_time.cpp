/*
 * Implements the test timeline: the clock and the executors made by VirtualTime hold it through
 * weak pointers and forward every call to it, and all tasks sit in one vector guarded by one
 * mutex. runNextDueBy picks the earliest due task (ties by sequence number), moves now_ up to its
 * due time, runs it outside the lock and requeues it when it repeats; runUntilIdle and advance
 * call it in a loop with different limits. Boot and wall time add slept_ to monotonic time, so
 * suspend moves those two and leaves task due times alone.
 */
#include "platform/runtime/virtual_time.h"

#include <algorithm>

namespace deskwave {
namespace {

// Rounds to whole nanoseconds and clamps negatives to zero, so a negative delay acts as a zero
// one: -0.5 s gives 0 ns.
std::chrono::nanoseconds toNanos(Seconds s) {
  return std::max(std::chrono::round<std::chrono::nanoseconds>(s), std::chrono::nanoseconds(0));
}

}  // namespace

// Executors and the clock hold the timeline weakly, so that scheduled work that
// owns components (which own executors) never keeps the timeline alive.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::weak_ptr<VirtualTime> time) : time_(std::move(time)) {}
  // With no live timeline this gives the epoch; otherwise it gives the start time plus boot time,
  // so a suspend moves the wall clock forward as well.
  WallTime now() const override {
    auto t = time_.lock();
    if (!t) return WallTime{};
    return t->startWall_ + std::chrono::duration_cast<WallTime::duration>(t->bootNanos());
  }
  // Both start well after their epoch so that "long ago" stays representable.
  MonoTime monotonic() const override {
    auto t = time_.lock();
    auto elapsed = t ? t->nowNanos() : std::chrono::nanoseconds(0);
    // With 3 s elapsed this is one 365-day year plus 3 s after the steady clock's epoch; a
    // timeline that is gone reads as that year alone.
    return MonoTime{} + std::chrono::hours(24 * 365) + elapsed;
  }
  BootTime sinceBoot() const override {
    auto t = time_.lock();
    auto elapsed = t ? t->bootNanos() : std::chrono::nanoseconds(0);
    return BootTime{} + std::chrono::hours(24 * 365) + elapsed;
  }

 private:
  std::weak_ptr<VirtualTime> time_;
};

class VirtualExecutor final : public Executor {
 public:
  explicit VirtualExecutor(std::weak_ptr<VirtualTime> time) : time_(std::move(time)) {}
  // A zero delay makes the task due at the current time, so it runs after any task already due
  // then, in scheduling order.
  void post(std::function<void()> work) override { postAfter(Seconds(0), std::move(work)); }
  TaskHandle postAfter(Seconds delay, std::function<void()> work) override {
    auto t = time_.lock();
    return t ? t->schedule(delay, Seconds(0), std::move(work)) : TaskHandle();
  }
  TaskHandle repeat(Seconds firstDelay, Seconds period, std::function<void()> work) override {
    auto t = time_.lock();
    // A period of zero or less becomes one nanosecond, because runNextDueBy treats a zero period
    // as a one-shot task and would drop the repeat after its first run.
    return t ? t->schedule(firstDelay, std::max(period, Seconds(1e-9)), std::move(work)) : TaskHandle();
  }

 private:
  std::weak_ptr<VirtualTime> time_;
};

std::shared_ptr<VirtualTime> VirtualTime::create(WallTime start) {
  // The constructor is private, which std::make_shared cannot reach, while weak_from_this needs
  // the object owned by a shared_ptr; calling new from inside a member does both.
  return std::shared_ptr<VirtualTime>(new VirtualTime(start));
}

WallTime VirtualTime::defaultStart() {
  // 2026-01-01 00:00:00 UTC: a fixed, realistic start for stamps written in tests.
  return WallTime{} + std::chrono::seconds(1767225600);
}

Runtime VirtualTime::runtime() {
  // Each call makes new executors and a new clock, all tied to this same timeline.
  return Runtime{makeExecutor("main"), makeExecutor("background"), makeExecutor("utility"),
                 makeExecutor("userInitiated"), clock()};
}

std::shared_ptr<Executor> VirtualTime::makeExecutor(std::string) {
  return std::make_shared<VirtualExecutor>(weak_from_this());
}

std::shared_ptr<Clock> VirtualTime::clock() { return std::make_shared<VirtualClock>(weak_from_this()); }

VirtualTime::Nanos VirtualTime::nowNanos() const {
  std::lock_guard lock(mutex_);
  return now_;
}

VirtualTime::Nanos VirtualTime::bootNanos() const {
  std::lock_guard lock(mutex_);
  return now_ + slept_;
}

Seconds VirtualTime::elapsed() const { return std::chrono::duration_cast<Seconds>(nowNanos()); }

TaskHandle VirtualTime::schedule(Seconds delay, Seconds period, std::function<void()> work) {
  auto state = std::make_shared<TaskState>();
  std::lock_guard lock(mutex_);
  // Due time is the current monotonic time plus the delay: at now_ = 5 s, postAfter(2 s) is due at
  // 7 s. The sequence number settles ties in scheduling order.
  tasks_.push_back(Task{now_ + toNanos(delay), nextSeq_++, state, std::move(work), toNanos(period)});
  return TaskHandle(state);
}

// Returns false when no uncancelled task is due by `limit`, which ends the callers' loops.
bool VirtualTime::runNextDueBy(Nanos limit) {
  Task task;
  {
    std::lock_guard lock(mutex_);
    // Cancelled tasks are dropped first, so they can neither be picked as next nor run.
    std::erase_if(tasks_, [](const Task& t) { return t.state->cancelled(); });
    auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (next == tasks_.end() || next->due > limit) return false;
    task = std::move(*next);
    tasks_.erase(next);
    // The max keeps time from going back: a task that fell due before now_ (after a spend, for
    // instance) runs at now_ without rewinding it.
    now_ = std::max(now_, task.due);
  }
  // The work runs outside the lock because it may post, cancel or spend, and each of those takes
  // the same non-recursive mutex.
  task.work();
  // A repeat cancelled during its own run is not put back.
  if (task.period > Nanos(0) && !task.state->cancelled()) {
    std::lock_guard lock(mutex_);
    task.due = now_ + task.period;  // a run that took time (see spend) delays the next
    task.seq = nextSeq_++;
    tasks_.push_back(std::move(task));
  }
  return true;
}

void VirtualTime::runUntilIdle() {
  // The limit is taken once at entry: tasks due by then run, as do tasks they post for that time,
  // while a repeat requeued for a later time does not run again.
  const Nanos limit = nowNanos();
  while (runNextDueBy(limit)) {
  }
}

void VirtualTime::spend(Seconds by) {
  std::lock_guard lock(mutex_);
  now_ += toNanos(by);
}

void VirtualTime::advance(Seconds by) {
  // Each task due by the target runs in turn, moving now_ to its due time; from 0 s, advance(10 s)
  // runs a repeat with first delay and period 4 s at 4 s and 8 s and leaves time at 10 s.
  const Nanos target = nowNanos() + toNanos(by);
  while (runNextDueBy(target)) {
  }
  std::lock_guard lock(mutex_);
  // The max matters when a task's spend has already carried now_ past the target.
  now_ = std::max(now_, target);
}

void VirtualTime::suspend(Seconds by) {
  std::lock_guard lock(mutex_);
  // Only slept_ grows; due times are counted in now_, so no scheduled task moves.
  slept_ += toNanos(by);
}

std::size_t VirtualTime::pendingTasks() const {
  std::lock_guard lock(mutex_);
  // Cancelled tasks stay in the vector until runNextDueBy erases them, so they are filtered out
  // here.
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.state->cancelled(); }));
}

}  // namespace deskwave
