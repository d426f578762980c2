/*
 * Enforces per-client limits with three independent tools: connection counts that each `Slot`
 * holds a share of, a per-key throttle for log lines, and a per-key token bucket. `admit` raises
 * the totals and hands back a `Slot` that points at the same shared `State`. Destroying or
 * move-assigning that slot lowers the counts again, so the caller only has to keep the slot alive
 * as long as its connection. The keys passed in are meant to come from `addressKey`, so one IPv6
 * /64 counts as one client. All of it keeps plain maps and counters with no locking.
 */
#include "connection_limits.h"

#include <algorithm>

namespace deskwave::relay {

std::string addressKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears the last eight bytes, the interface part, so every address in one /64 gives the same
  // key: 2001:db8::1 and 2001:db8::2 both become "2001:db8::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

struct ConnectionCounts::Slot::State {
  std::size_t total = 0;
  std::map<std::string, std::size_t> perKey;
};

// The slot this one held is released first; without that, its connection would stay counted for
// good. The moved-from slot keeps a null state, so its own destructor changes nothing.
ConnectionCounts::Slot& ConnectionCounts::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

ConnectionCounts::Slot::~Slot() { release(); }

// Resetting `state_` makes a second call do nothing, so each slot lowers the counts exactly once.
// Keys whose count reaches zero are erased, so `perKey` only holds addresses that still have
// connections.
void ConnectionCounts::Slot::release() {
  if (!state_) return;
  --state_->total;
  if (const auto it = state_->perKey.find(key_); it != state_->perKey.end() && --it->second == 0)
    state_->perKey.erase(it);
  state_.reset();
}

ConnectionCounts::ConnectionCounts(std::size_t maxTotal, std::size_t maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), state_(std::make_shared<Slot::State>()) {}

// The total limit is checked first, so a refusal names "total" even when the address is also at
// its limit. Both checks use >=; for example, with maxPerAddress 2 and two open connections from
// the key, a third is refused with "per_address".
std::optional<ConnectionCounts::Slot> ConnectionCounts::admit(const std::string& key, std::string& refusal) {
  if (state_->total >= maxTotal_) {
    refusal = "total";
    return std::nullopt;
  }
  if (from(key) >= maxPerAddress_) {
    refusal = "per_address";
    return std::nullopt;
  }
  ++state_->total;
  ++state_->perKey[key];
  return Slot(state_, key);
}

std::size_t ConnectionCounts::total() const { return state_->total; }

std::size_t ConnectionCounts::from(const std::string& key) const {
  const auto it = state_->perKey.find(key);
  return it == state_->perKey.end() ? 0 : it->second;
}

LogThrottle::LogThrottle(Clock::duration interval, std::size_t maxKeys) : interval_(interval), maxKeys_(maxKeys) {}

// A known key is due only once `interval` has passed since its last due line, and only then does
// its time move forward. A new key that finds the table full triggers a sweep of expired keys. If
// the table is still full, the call returns false without remembering the key.
bool LogThrottle::due(const std::string& key, Clock::time_point now) {
  if (const auto it = last_.find(key); it != last_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_)
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
  if (last_.size() >= maxKeys_) return false;
  last_.emplace(key, now);
  return true;
}

// Clamping maxKeys to at least 1 means `makeRoom` is only reached with at least one bucket in the
// map to evict.
KeyedRate::KeyedRate(double rate, double burst, std::size_t maxKeys)
    : rate_(rate), burst_(burst), maxKeys_(std::max<std::size_t>(1, maxKeys)) {}

// Refills by elapsed seconds times `rate`, capped at `burst`; a `now` earlier than `last` adds
// nothing. For example, rate 2, burst 5, 0.5 tokens and 1.5 s later gives 0.5 + 3 = 3.5.
double KeyedRate::level(const Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
  return std::min(burst_, bucket.tokens + std::max(0.0, elapsed) * rate_);
}

// Only called when the table is full. Dropping full buckets loses nothing, since a new bucket
// would also start full; only when none is full is the least recently seen bucket evicted.
void KeyedRate::makeRoom(Clock::time_point now) {
  // A full bucket is the same as none.
  std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second, now) >= burst_; });
  if (buckets_.size() < maxKeys_) return;
  const auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  buckets_.erase(oldest);
}

// A new key starts with a full bucket, so its first call succeeds whenever burst >= 1. For
// example, with burst 1 and rate 0.5, a second call right away fails, and one 2 s later succeeds
// again.
bool KeyedRate::take(const std::string& key, Clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) makeRoom(now);
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  auto& bucket = it->second;
  bucket.tokens = level(bucket, now);
  bucket.last = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace deskwave::relay
