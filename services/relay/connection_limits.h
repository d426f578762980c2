#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace deskwave::relay {

using Clock = std::chrono::steady_clock;

// What a client's connections and joins are counted by: its IPv4 address
// (also when it arrives IPv4-mapped on an IPv6 socket), or the /64 network of
// its IPv6 address (one machine usually holds a whole /64).
std::string addressKey(const boost::asio::ip::address& address);

// Open connections, in all and per address key, each held by a `Slot`.
// Single-threaded.
class ConnectionCounts {
 public:
  ConnectionCounts(std::size_t maxTotal, std::size_t maxPerAddress);

  // One open connection; it counts until the slot is destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class ConnectionCounts;
    struct State;
    Slot(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    void release();
    std::shared_ptr<State> state_;
    std::string key_;
  };

  // A slot for a new connection from `key`; nullopt when a limit is reached,
  // with `refusal` "total" or "per_address".
  std::optional<Slot> admit(const std::string& key, std::string& refusal);

  std::size_t total() const;
  std::size_t from(const std::string& key) const;

 private:
  std::size_t maxTotal_;
  std::size_t maxPerAddress_;
  std::shared_ptr<Slot::State> state_;
};

// Says whether a line about `key` is due: at most one per `interval` each, so
// that a flood of refusals does not become a flood of log lines. Keeps at most
// `maxKeys` keys (expired ones are forgotten first; when all are recent, no
// line is due for a new key until one expires).
class LogThrottle {
 public:
  explicit LogThrottle(Clock::duration interval, std::size_t maxKeys = 4096);
  bool due(const std::string& key, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::size_t maxKeys_;
  std::map<std::string, Clock::time_point> last_;
};

// A token bucket per key: `rate` a second sustained, `burst` at once. Buckets
// that have filled up again are forgotten when the table is full; when every
// bucket is in use the one seen least recently makes room.
class KeyedRate {
 public:
  KeyedRate(double rate, double burst, std::size_t maxKeys = 65536);
  // Takes one token from `key`'s bucket; false when it is empty.
  bool take(const std::string& key, Clock::time_point now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double level(const Bucket& bucket, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);

  double rate_;
  double burst_;
  std::size_t maxKeys_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace deskwave::relay
