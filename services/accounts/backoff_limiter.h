#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/executor.h"  // Seconds

namespace deskwave::accounts {

struct BackoffPolicy {
  std::size_t freeFailures = 5;  // failures before the first pause, which follows the last of them…
  Seconds firstPause{1};         // …and lasts this long…
  Seconds longestPause{60};      // …doubling with each further failure up to this
  Seconds forgetAfter{15 * 60};  // a key quiet this long after its last failure and pause starts afresh
};

// Slows down guessing per key (an account, a source address): after a few free
// failures, each failure refuses the key for a pause that doubles up to a
// bound. Nothing is locked for good: once the pause is over one more attempt
// is weighed, so an owner who knows the password gets in after a bounded wait.
// Attempts refused during a pause are not counted. Kept in memory only.
class BackoffLimiter {
 public:
  explicit BackoffLimiter(BackoffPolicy policy) : policy_(policy) {}

  // How long `key` is still refused; zero when it may try now.
  Seconds refusedFor(const std::string& key, MonoTime now);
  void recordFailure(const std::string& key, MonoTime now);
  void reset(const std::string& key) { entries_.erase(key); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t failures = 0;
    MonoTime lastFailure{};
    MonoTime pausedUntil{};
  };
  bool forgettable(const Entry& entry, MonoTime now) const;
  // Drops forgettable keys whenever the table has doubled since the last sweep.
  void sweep(MonoTime now);

  BackoffPolicy policy_;
  std::map<std::string, Entry> entries_;
  std::size_t sweepAt_ = 1024;
};

}  // namespace deskwave::accounts
