#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log_category.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/executor.h"

namespace deskwave {

// Keeps a flood of repeated log lines (a relay that cannot be reached logs the
// same few lines every two seconds) from filling the log. A line identical to
// one of the last few (same category and text), within a minute of it, starts a repetition: a block of
// up to `kMaxPeriod` lines coming round again and again. While the repetition
// goes on within a minute its lines are held back and counted; when a line
// breaks the pattern, or the minute is over, each held line is written once as
// its text followed by " … (repeated N times)". A repetition that lasts keeps
// folding, one summary per line of its block each minute.
//
// Pure bookkeeping, one caller at a time: the debug log guards it and writes
// what it returns.
class LineFolder {
 public:
  static constexpr std::size_t kMaxPeriod = 4;
  static constexpr Seconds kWindow{60};

  struct Result {
    // Messages to write now, in order.
    std::vector<std::string> lines;
    // Set when a minute of folding has begun: `expire(*timer, …)` is due
    // `kWindow` later.
    std::optional<std::uint64_t> timer;
  };

  // `message` (with its tag) arriving at `now`.
  Result offer(LogCategory category, const std::string& message, MonoTime now);
  // The minute of folding `timer` is over: the summaries of what was held back.
  Result expire(std::uint64_t timer, MonoTime now);
  // Everything still held back, as summaries (when the log closes).
  std::vector<std::string> flush();

  // The summary written for `message` held back `count` times.
  static std::string summary(const std::string& message, std::size_t count);

 private:
  struct Key {
    LogCategory category;
    std::string text;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    std::size_t repeats = 0;
  };
  struct Run {
    std::uint64_t id = 0;
    std::vector<Slot> block;
    std::size_t next = 0;
    MonoTime started;
  };

  void remember(const Key& key, MonoTime now);
  void collectSummaries(std::vector<std::string>& out);
  // Counts the line that continues the run.
  void count();
  // Summaries of the minute just over; the run goes on for another minute.
  void newMinute(Result& result, MonoTime now);

  // The last lines offered, with when they came.
  std::deque<std::pair<Key, MonoTime>> recent_;
  std::optional<Run> run_;
  std::uint64_t nextId_ = 1;
};

}  // namespace deskwave
