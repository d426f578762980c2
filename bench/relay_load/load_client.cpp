/*
 * Drives one WebSocket connection through socket open, an optional bind to a source address,
 * connect, upgrade and a join of its room, then keeps one read pending at all times and writes
 * queued frames one at a time. Every asynchronous handler captures a shared_ptr from
 * shared_from_this, so the client stays alive while an operation is pending, and start() needs an
 * object already owned by a shared_ptr. Every handler first checks over_, which fail() and stop()
 * set: closing the socket makes pending operations complete with errors, and those errors are then
 * ignored. Incoming frames are sorted by their "type" field and reported to the Observer.
 */
#include "load_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace relay_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

LoadClient::LoadClient(asio::io_context& io, std::size_t id, Target target, std::string room, Observer& observer)
    : id_(id), target_(std::move(target)), room_(std::move(room)), observer_(observer), ws_(io) {}

void LoadClient::start() {
  auto& socket = ws_.next_layer();
  beast::error_code ec;
  socket.open(target_.endpoint.protocol(), ec);
  // The socket is opened explicitly so that the option and the bind below take effect before
  // connect.
  if (ec) return fail("connect", "cannot open a socket: " + ec.message());
  if (target_.source) {
    // Leaves the port to connect(), which picks one unique for the whole
    // four-tuple instead of one unique for the source address alone.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Port 0 in the bind; the real port is picked at connect time because of the option set above.
    socket.bind(tcp::endpoint(*target_.source, 0), ec);
    if (ec) return fail("connect", "cannot bind to " + target_.source->to_string() + ": " + ec.message());
  }
  socket.async_connect(target_.endpoint, [self = shared_from_this()](beast::error_code ec) {
    if (self->over_) return;
    if (ec) return self->fail("connect", ec.message());
    beast::error_code ignored;
    // Disabling Nagle sends each small frame at once instead of holding it back to coalesce with
    // later data.
    self->ws_.next_layer().set_option(tcp::no_delay(true), ignored);
    self->upgrade();
  });
}

void LoadClient::upgrade() {
  ws_.async_handshake(target_.host, target_.path, [self = shared_from_this()](beast::error_code ec) {
    if (self->over_) return;
    if (ec) return self->fail("upgrade", ec.message());
    // Every later write goes out as a text frame.
    self->ws_.text(true);
    // The read is posted before the join frame is queued, so a read is already pending when the
    // join answer arrives.
    self->read();
    // A limit of 1 is enough because the queue is empty at this point; the join frame is always
    // the first one written.
    self->send(std::make_shared<const std::string>(nlohmann::json{{"type", "join"}, {"roomId", self->room_}}.dump()),
               1);
  });
}

void LoadClient::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->over_) return;
    if (ec) {
      // A clean close carries the relay's close code and reason into the message; any other error
      // gives its own text.
      const auto why = ec == websocket::error::closed
                           ? "closed by the relay (code " + std::to_string(self->ws_.reason().code) + " " +
                                 std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size()) + ")"
                           : ec.message();
      // A failure before the "joined" answer is reported as the join stage.
      return self->fail(self->joined_ ? "read" : "join", why);
    }
    const auto data = self->buffer_.data();
    self->handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // The whole buffer is consumed, so each read starts empty and holds exactly one message.
    self->buffer_.consume(self->buffer_.size());
    // handle() may have failed the client, for example on an error frame; in that case no new read
    // is started.
    if (!self->over_) self->read();
  });
}

void LoadClient::handle(std::string_view frame) {
  // Forwarded messages are the bulk and arrive exactly as sent: no parse.
  if (frame.starts_with(R"({"type":"message")")) return observer_.message(*this, frame);
  // Invalid JSON yields a discarded value instead of throwing, so such a frame ends up in the
  // unexpected-frame branch.
  const auto j = nlohmann::json::parse(frame, nullptr, false);
  const auto type = j.is_object() ? j.value("type", std::string()) : std::string();
  if (type == "joined") {
    joined_ = true;
    // A missing or non-unsigned "peers" field counts as 0.
    const auto peers = j.contains("peers") && j["peers"].is_number_unsigned() ? j["peers"].get<std::size_t>() : 0;
    observer_.joined(*this, peers);
  } else if (type == "peer_joined") {
    observer_.peerJoined(*this);
  } else if (type == "peer_left") {
    observer_.peerLeft(*this);
  } else if (type == "error") {
    fail(joined_ ? "read" : "join", "the relay answered " + std::string(frame));
  } else if (type == "message") {
    observer_.message(*this, frame);
  } else if (type != "pong") {
    fail(joined_ ? "read" : "join", "unexpected frame " + std::string(frame.substr(0, 120)));
  }
}

bool LoadClient::send(std::shared_ptr<const std::string> frame, std::size_t maxQueued) {
  // Refuses once maxQueued frames are waiting; for example, with maxQueued 4 and 4 frames queued,
  // this returns false and queues nothing.
  if (over_ || queue_.size() >= maxQueued) return false;
  queue_.push_back(std::move(frame));
  // Only a push onto an empty queue starts a write; later frames are taken up by writeNext's
  // completion, so at most one async_write is ever outstanding.
  if (queue_.size() == 1) writeNext();
  return true;
}

void LoadClient::writeNext() {
  // The frame stays at the front of the queue until its write completes, which keeps the buffer
  // passed to async_write alive.
  ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->over_) return;
    if (ec) return self->fail("write", ec.message());
    self->queue_.pop_front();
    if (!self->queue_.empty()) self->writeNext();
  });
}

void LoadClient::fail(std::string_view stage, const std::string& what) {
  if (over_) return;
  over_ = true;
  beast::error_code ignored;
  // Closing the TCP socket makes the pending read and write complete with errors, which over_ then
  // discards; the observer hears of this failure only once.
  ws_.next_layer().close(ignored);
  observer_.failed(*this, stage, what);
}

// Same shutdown as fail(), but nothing is reported to the observer.
void LoadClient::stop() {
  if (over_) return;
  over_ = true;
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
}

}  // namespace relay_load
