/*
 * Each key keeps a deque of event times, oldest first, that forgetOld trims before every check or
 * record. A key is locked while its deque holds at least maxEvents times.
 */
#include "attempt_limiter.h"

#include <algorithm>
#include <iterator>

namespace deskwave::accounts {

void AttemptLimiter::forgetOld(std::deque<MonoTime>& times, MonoTime now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool AttemptLimiter::locked(const std::string& key, MonoTime now) {
  const auto it = events_.find(key);
  if (it == events_.end()) return false;
  forgetOld(it->second, now);
  if (it->second.empty()) {
    events_.erase(it);
    return false;
  }
  return it->second.size() >= maxEvents_;
}

void AttemptLimiter::record(const std::string& key, MonoTime now) {
  // Keys whose events have all aged out are dropped whenever the table has doubled.
  if (events_.size() >= sweepAt_) {
    for (auto it = events_.begin(); it != events_.end();) {
      forgetOld(it->second, now);
      it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
    // If 1500 keys remain after a sweep, the next sweep runs at 3000; fewer than 512 keeps the
    // floor of 1024.
    sweepAt_ = std::max<std::size_t>(1024, events_.size() * 2);
  }
  auto& times = events_[key];
  forgetOld(times, now);
  times.push_back(now);
}

}  // namespace deskwave::accounts
