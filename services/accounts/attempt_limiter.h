#pragma once

#include <deque>
#include <map>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/executor.h"  // Seconds

namespace deskwave::accounts {

// Counts events per key (sign-ups per source address) in a sliding window:
// after `maxEvents` within `window` the key is refused until the oldest of them
// falls out of the window. Kept in memory only; a restart forgets it.
class AttemptLimiter {
 public:
  AttemptLimiter(std::size_t maxEvents, Seconds window) : maxEvents_(maxEvents), window_(window) {}

  bool locked(const std::string& key, MonoTime now);
  void record(const std::string& key, MonoTime now);
  void reset(const std::string& key) { events_.erase(key); }

 private:
  void forgetOld(std::deque<MonoTime>& times, MonoTime now) const;

  std::size_t maxEvents_;
  Seconds window_;
  std::map<std::string, std::deque<MonoTime>> events_;
  std::size_t sweepAt_ = 1024;
};

}  // namespace deskwave::accounts
