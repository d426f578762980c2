#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "redis_reply.h"
#include "redis_url.h"

namespace boost::asio {
class io_context;
}

namespace deskwave::relay {

struct RedisOptions {
  std::string caFile;                              // PEM certificates trusted for rediss:// besides the system's
  std::chrono::milliseconds connectTimeout{5000};  // until connected, signed in and the first PING answered
  std::chrono::milliseconds pingInterval{5000};    // a PING this often while connected, to measure and to notice
  std::chrono::milliseconds replyTimeout{5000};    // a reply outstanding this long drops the link
  std::chrono::milliseconds minRetry{100};         // wait before reconnecting, doubled after each failure…
  std::chrono::milliseconds maxRetry{10000};       // …up to this, each wait shortened by a random part of it
};

// One connection to a Redis server, kept up on the caller's io_context: it
// connects (TLS for rediss://), signs in (AUTH), picks the database (SELECT),
// and reconnects after any failure with growing waits. Commands are pipelined
// and each reply goes to its command's callback in order. While the link is
// not up, a command is answered at once (on the io_context, never inside
// `command`) with an error reply, and the commands waiting when it drops are
// answered the same way. A link that stops answering (no reply to a command
// or the PING sent every `pingInterval` within `replyTimeout`) is dropped.
//
// A connection given `onMessage` is a subscriber: replies of the form
// ["message", CHANNEL, PAYLOAD] go there instead of to a command callback;
// send SUBSCRIBE/UNSUBSCRIBE one channel a command so that each confirmation
// answers its own command.
//
// No callback runs after the connection is destroyed.
class RedisConnection {
 public:
  using Reply = std::function<void(const RedisReply&)>;
  using StateChange = std::function<void(bool up, const std::string& why)>;
  using Message = std::function<void(const std::string& channel, const std::string& payload)>;

  // Throws std::runtime_error when the CA file cannot be used.
  RedisConnection(boost::asio::io_context& io, RedisUrl url, RedisOptions options = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Called when the link comes up and when it is lost or cannot be made, once
  // per change (not for each failed retry). Set these before `start`.
  void onStateChange(StateChange handler);
  void onMessage(Message handler);
  void start();

  void command(std::vector<std::string> args, Reply done);

  bool up() const;
  double roundTripSeconds() const;   // of the last PING, 0 before the first
  std::uint64_t reconnects() const;  // times the link came up again after it was lost

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deskwave::relay
