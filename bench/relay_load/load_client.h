#pragma once

// One WebSocket connection of the load generator: connects (from a chosen
// loopback source address when given), upgrades, joins its room, then reads
// every frame the relay sends and writes the frames it is given, one at a
// time. Everything runs on the generator's single io_context; what happens is
// told to an Observer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay_load {

// Where a client connects: the relay's endpoint, the Host header and path of
// the upgrade, and the local address to connect from (none: the kernel's choice).
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;
  std::string path = "/";
  std::optional<boost::asio::ip::address> source;
};

class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void joined(LoadClient& client, std::size_t peers) = 0;
    virtual void peerJoined(LoadClient& client) = 0;
    virtual void peerLeft(LoadClient& client) = 0;
    virtual void message(LoadClient& client, std::string_view frame) = 0;
    // Once per client: `stage` is where it failed ("connect", "upgrade",
    // "join", "read", "write"), `what` the reason. No other call follows.
    virtual void failed(LoadClient& client, std::string_view stage, const std::string& what) = 0;
  };

  LoadClient(boost::asio::io_context& io, std::size_t id, Target target, std::string room, Observer& observer);

  std::size_t id() const { return id_; }
  void start();
  // Queues `frame` for writing; false (nothing queued) while `maxQueued` frames wait.
  bool send(std::shared_ptr<const std::string> frame, std::size_t maxQueued);
  std::size_t queued() const { return queue_.size(); }
  // Closes the socket; nothing more is reported.
  void stop();

 private:
  void upgrade();
  void read();
  void handle(std::string_view frame);
  void writeNext();
  void fail(std::string_view stage, const std::string& what);

  std::size_t id_;
  Target target_;
  std::string room_;
  Observer& observer_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool joined_ = false;
  bool over_ = false;  // failed or stopped
};

}  // namespace relay_load
