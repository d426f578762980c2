#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "redis_connection.h"
#include "redis_url.h"
#include "room_broker.h"

namespace boost::asio {
class io_context;
}

namespace deskwave::relay {

struct RedisBrokerOptions {
  RedisOptions connection;
  std::string prefix = "deskwave:";                 // of every key and channel
  std::chrono::milliseconds memberLifetime{30000};  // a member not renewed for this long has gone
  std::chrono::milliseconds renewInterval{10000};   // how often this process renews its members
  std::string processId;                            // empty: 32 random hex digits
};

// The rooms shared through one Redis server (see docs/relay.md, "More than
// one machine"): membership in the sorted set PREFIX "members:" ROOM, frames on
// the channel PREFIX "room:" ROOM. It holds two connections, one for commands
// and one subscribed to the rooms of this process's members, and works on the
// io_context given, without threads or blocking calls. State changes of the
// link are told to `log` once each.
class RedisBroker final : public RoomBroker {
 public:
  using Log = std::function<void(const std::string&)>;

  // Starts connecting at once. Throws std::runtime_error when the CA file
  // cannot be used.
  RedisBroker(boost::asio::io_context& io, RedisUrl url, Log log, RedisBrokerOptions options = {});
  // The same from a URL text; throws std::invalid_argument for a malformed one.
  static std::unique_ptr<RedisBroker> fromUrl(boost::asio::io_context& io, std::string_view url, Log log,
                                              RedisBrokerOptions options = {});
  ~RedisBroker() override;

  void onDeliver(Deliver deliver) override;
  void onRejoined(Rejoined rejoined) override;
  void join(const std::string& room, const std::string& member, std::size_t maxMembers,
            std::function<void(JoinAnswer)> done) override;
  void leave(const std::string& room, const std::string& member) override;
  void publish(const std::string& room, const std::string& frame) override;
  State state() const override;

  const std::string& processId() const;
  std::uint64_t droppedPublishes() const;  // not sent while Redis was away, or refused by it

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deskwave::relay
