#pragma once

#include <chrono>

namespace deskwave {

// A steady clock that goes on counting while the computer sleeps (Linux's
// CLOCK_BOOTTIME), unlike std::chrono::steady_clock, which stops during a
// suspend. Never set back, never jumps when the wall clock is changed.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using BootTime = BootClock::time_point;

// The source of "now" for every component: wall-clock time for stamps that are
// stored or shown; monotonic time for intervals that are about the program's
// own activity (timers, polls, presence), which pause while the computer
// sleeps; boot time for ages that must count the sleep too (a token's or an
// entry's lifetime, how long a connection has been silent).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonic() const = 0;
  virtual BootTime sinceBoot() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  BootTime sinceBoot() const override { return BootClock::now(); }
};

}  // namespace deskwave
