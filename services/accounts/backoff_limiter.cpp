/*
 * recordFailure counts a key's failures and, once past the free ones, sets pausedUntil. refusedFor
 * reports the time left in the pause and drops keys that have been quiet for forgetAfter.
 */
#include "backoff_limiter.h"

#include <algorithm>

namespace deskwave::accounts {

bool BackoffLimiter::forgettable(const Entry& entry, MonoTime now) const {
  return now - std::max(entry.lastFailure, entry.pausedUntil) >= policy_.forgetAfter;
}

Seconds BackoffLimiter::refusedFor(const std::string& key, MonoTime now) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return Seconds(0);
  if (forgettable(it->second, now)) {
    entries_.erase(it);
    return Seconds(0);
  }
  return std::max(Seconds(0), Seconds(it->second.pausedUntil - now));
}

void BackoffLimiter::recordFailure(const std::string& key, MonoTime now) {
  sweep(now);
  auto& entry = entries_[key];
  if (entry.failures > 0 && forgettable(entry, now)) entry = Entry{};
  ++entry.failures;
  entry.lastFailure = now;
  if (entry.failures < policy_.freeFailures) return;
  // With the defaults, failure 5 pauses 1 s and failure 6 pauses 2 s. Failure 11 would pause 64 s
  // and is capped at 60. The cap of 30 keeps the shift in range.
  const auto doublings = std::min<std::size_t>(entry.failures - policy_.freeFailures, 30);
  const auto pause = std::min(policy_.longestPause, policy_.firstPause * static_cast<double>(1ull << doublings));
  entry.pausedUntil = now + std::chrono::duration_cast<MonoTime::duration>(pause);
}

void BackoffLimiter::sweep(MonoTime now) {
  if (entries_.size() < sweepAt_) return;
  std::erase_if(entries_, [&](const auto& item) { return forgettable(item.second, now); });
  sweepAt_ = std::max<std::size_t>(1024, entries_.size() * 2);
}

}  // namespace deskwave::accounts
