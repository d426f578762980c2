/*
 * Opens WebSocket connections with Boost.Beast over plain TCP or TLS and exposes each one as a
 * task whose operations complete through callbacks. BeastClient parses the URL, builds a TLS
 * context when needed and starts a BeastTask, or returns a FailedTask when the URL or the CA
 * bundle cannot be used. A BeastTask does all its work on one strand: resolve, connect, TLS
 * handshake and WebSocket handshake, after which writes, pings and reads are pumped from their
 * queues. The first error goes through fail, which closes the socket and completes every waiting
 * operation with the same message.
 */
#include "platform/net/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <variant>

namespace deskwave {

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  ParsedUrl out;
  std::string rest;
  for (const auto& [scheme, tls, port] : {std::tuple{"ws://", false, "80"}, std::tuple{"wss://", true, "443"},
                                          std::tuple{"http://", false, "80"}, std::tuple{"https://", true, "443"}}) {
    if (url.rfind(scheme, 0) == 0) {
      out.tls = tls;
      out.port = port;
      rest = url.substr(std::string_view(scheme).size());
      break;
    }
  }
  // An unknown scheme leaves port empty, and a URL that is only a scheme leaves rest empty.
  if (out.port.empty() || rest.empty()) return std::nullopt;
  const auto slash = rest.find_first_of("/?");
  auto authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target.front() == '?') out.target.insert(0, "/");
  // "[::1]:9000" gives host "::1" and port "9000", while "[::1]" keeps the scheme's default port.
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      out.port = authority.substr(close + 2);
    }
  } else {
    // The last colon separates the port, and without one the whole authority is the host. "h:"
    // leaves port empty and is rejected below.
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  // The port must be all digits, but its numeric range is not checked.
  if (out.host.empty() || out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return out;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class BeastTask final : public WebSocketTask, public std::enable_shared_from_this<BeastTask> {
 public:
  // The stream alternative is fixed here by the URL's scheme, so the monostate alternative does
  // not remain after construction.
  BeastTask(asio::thread_pool& pool, ParsedUrl url, std::shared_ptr<asio::ssl::context> tls)
      : strand_(asio::make_strand(pool)), resolver_(strand_), url_(std::move(url)), tls_(std::move(tls)) {
    if (url_.tls) stream_.emplace<TlsStream>(strand_, *tls_);
    else stream_.emplace<PlainStream>(strand_);
  }

  // Called by BeastClient::open after make_shared, because resolve and its handlers use
  // shared_from_this.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->resolve(); });
  }

  // Every public operation is posted to the strand, so callers on any thread never touch the
  // task's state directly.
  void sendText(std::string text, Done done) override {
    asio::post(strand_, [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
      self->queue(std::move(text), std::move(done));
    });
  }

  void sendPing(Done onPong) override {
    asio::post(strand_, [self = shared_from_this(), onPong = std::move(onPong)]() mutable {
      self->queuePing(std::move(onPong));
    });
  }

  void receive(std::function<void(std::optional<WebSocketFrame>, std::string)> handler) override {
    asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      // After a failure the handler runs at once with the failure text. Otherwise it waits in
      // reader_, and a read starts only once the handshake has opened the connection.
      if (!self->failure_.empty()) return handler(std::nullopt, self->failure_);
      self->reader_ = std::move(handler);
      if (self->open_) self->readNext();
    });
  }

  // 1006 (abnormal closure) is never sent in a close frame: the socket is simply dropped.
  void cancel(std::uint16_t) override {
    asio::post(strand_, [self = shared_from_this()] { self->fail("cancelled"); });
  }

 private:
  struct Write {
    std::string text;
    Done done;
  };

  // Applies f to whichever stream the variant holds and does nothing for monostate, so each step
  // is written once for both plain and TLS streams.
  template <class F>
  void visit(F&& f) {
    std::visit(
        [&](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
        },
        stream_);
  }

  void resolve() {
    resolver_.async_resolve(url_.host, url_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail("resolve: " + ec.message());
                              self->visit([&](auto& ws) {
                                auto& layer = beast::get_lowest_layer(ws);
                                // The 30 s limit covers the TCP connect and, because it is lifted
                                // only in handshake, the TLS handshake too.
                                layer.expires_after(std::chrono::seconds(30));
                                layer.async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
                                  if (ec) return self->fail("connect: " + ec.message());
                                  self->secure();
                                });
                              });
                            });
  }

  void secure() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      // Sets SNI to the URL's host and checks the certificate's name against it; with verify_peer
      // set in BeastClient, a mismatch fails the handshake.
      if (!SSL_set_tlsext_host_name(tls->next_layer().native_handle(), url_.host.c_str()))
        return fail("TLS: cannot set server name");
      tls->next_layer().set_verify_callback(asio::ssl::host_name_verification(url_.host));
      tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                        [self = shared_from_this()](beast::error_code ec) {
                                          if (ec) return self->fail("TLS: " + ec.message());
                                          self->handshake();
                                        });
      return;
    }
    handshake();
  }

  void handshake() {
    visit([&](auto& ws) {
      // From here Beast's suggested client timeouts replace the connect deadline.
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      // A weak reference is used because the stream owns this callback, and a strong one would
      // keep the task alive through its own member.
      ws.control_callback([self = weak_from_this()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        if (auto s = self.lock()) s->pongArrived();
      });
      // The Host value always carries the port, whether it is the default or not.
      const auto host = url_.host + ":" + url_.port;
      ws.async_handshake(host, url_.target, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->fail("handshake: " + ec.message());
        // Text and pings queued before the handshake are sent now, and a receive that was waiting
        // starts its read.
        self->open_ = true;
        self->pump();
        self->pumpPings();
        if (self->reader_) self->readNext();
      });
    });
  }

  // A write after the connection failed fails at once: nothing would ever send
  // it. So does one that would take the text waiting to be sent past
  // kMaxQueuedBytes: a peer that stops reading must not grow it without bound.
  void queue(std::string text, Done done) {
    if (!failure_.empty()) {
      if (done) done(failure_);
      return;
    }
    // With 10 MiB already queued under the 16 MiB cap, a 7 MiB send fails and a 6 MiB send is
    // accepted, since reaching the cap exactly is allowed.
    if (queuedBytes_ + text.size() > kMaxQueuedBytes) {
      if (done) done("send queue full");
      return;
    }
    queuedBytes_ += text.size();
    writes_.push_back(Write{std::move(text), std::move(done)});
    pump();
  }

  // Pings have a queue of their own: Beast sends a control frame while a data
  // message is being written, so a ping never waits behind queued text.
  void queuePing(Done onPong) {
    if (!failure_.empty()) {
      if (onPong) onPong(failure_);
      return;
    }
    pings_.push_back(std::move(onPong));
    pumpPings();
  }

  // The write being sent lives in `writing_` (not in the queue) until its
  // completion runs, so that a failure that empties the queue meanwhile cannot
  // take its buffer or its completion away.
  void pump() {
    if (!open_ || writing_ || writes_.empty()) return;
    writing_ = std::move(writes_.front());
    writes_.pop_front();
    visit([&](auto& ws) {
      // Each queued item goes out as one text message.
      ws.text(true);
      ws.async_write(asio::buffer(writing_->text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // fail leaves writing_ untouched, so this completion reports the write's own error and
        // returns its bytes to queuedBytes_. After a failure pump stops, because open_ is false.
        auto write = std::move(*self->writing_);
        self->writing_.reset();
        self->queuedBytes_ -= write.text.size();
        if (write.done) write.done(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
        self->pump();
      });
    });
  }

  void pumpPings() {
    if (!open_ || pinging_ || pings_.empty()) return;
    // Only one ping is in flight at a time. Each completed ping moves its callback to pongWaiters_
    // and starts the next.
    pinging_ = true;
    auto onPong = std::move(pings_.front());
    pings_.pop_front();
    visit([&](auto& ws) {
      ws.async_ping({}, [self = shared_from_this(), onPong = std::move(onPong)](beast::error_code ec) mutable {
        self->pinging_ = false;
        if (ec) {
          if (onPong) onPong(ec.message());
        } else {
          self->pongWaiters_.push_back(std::move(onPong));
        }
        self->pumpPings();
      });
    });
  }

  // Pings carry an empty payload, so a pong cannot be matched to its ping, and any pong completes
  // every waiter.
  void pongArrived() {
    auto waiters = std::move(pongWaiters_);
    pongWaiters_.clear();
    for (auto& w : waiters)
      if (w) w(std::nullopt);
  }

  void readNext() {
    if (reading_ || !reader_) return;
    reading_ = true;
    visit([&](auto& ws) {
      // ws refers into stream_, which lives as long as the task that self keeps alive.
      ws.async_read(buffer_, [self = shared_from_this(), &ws](beast::error_code ec, std::size_t) {
        self->reading_ = false;
        if (ec) return self->fail(ec == websocket::error::closed ? "closed by the server" : ec.message());
        // binary is the opposite of got_text. The whole message is copied out and the buffer is
        // emptied for the next read.
        WebSocketFrame frame{!ws.got_text(), beast::buffers_to_string(self->buffer_.data())};
        self->buffer_.consume(self->buffer_.size());
        // A cancel may have failed the waiting reader while this read completed.
        if (!self->failure_.empty() || !self->reader_) return;
        // reader_ is cleared before the call, so each receive gets at most one frame, and the
        // handler must call receive again for the next one.
        auto handler = std::move(self->reader_);
        self->reader_ = nullptr;
        handler(std::move(frame), {});
      });
    });
  }

  // Fails every waiting operation once; later calls fail at once.
  void fail(const std::string& why) {
    // failure_ doubles as the closed flag: once it is non-empty, every later operation fails at
    // once with it.
    if (!failure_.empty()) return;
    failure_ = why;
    open_ = false;
    beast::error_code ignored;
    // Closing the socket makes pending Beast operations complete with errors, and their handlers
    // then find open_ false or failure_ set.
    visit([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
    auto writes = std::move(writes_);
    writes_.clear();
    for (auto& w : writes) {
      // Keeps queuedBytes_ equal to the bytes in writes_ plus writing_.
      queuedBytes_ -= w.text.size();
      if (w.done) w.done(why);
    }
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& p : pings)
      if (p) p(why);
    auto waiters = std::move(pongWaiters_);
    pongWaiters_.clear();
    for (auto& w : waiters)
      if (w) w(why);
    if (reader_) {
      auto handler = std::move(reader_);
      reader_ = nullptr;
      handler(std::nullopt, why);
    }
  }

  asio::strand<asio::thread_pool::executor_type> strand_;
  tcp::resolver resolver_;
  ParsedUrl url_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::variant<std::monostate, PlainStream, TlsStream> stream_;
  beast::flat_buffer buffer_;
  std::deque<Write> writes_;
  std::optional<Write> writing_;
  std::size_t queuedBytes_ = 0;  // text queued or being written
  std::deque<Done> pings_;
  std::deque<Done> pongWaiters_;
  std::function<void(std::optional<WebSocketFrame>, std::string)> reader_;
  bool open_ = false;
  bool pinging_ = false;
  bool reading_ = false;
  std::string failure_;
};

// A task for a URL that cannot be opened: every operation fails.
class FailedTask final : public WebSocketTask {
 public:
  // Completions run synchronously on the caller's thread, not on a background thread as with
  // BeastTask.
  explicit FailedTask(std::string why) : why_(std::move(why)) {}
  void sendText(std::string, Done done) override {
    if (done) done(why_);
  }
  void receive(std::function<void(std::optional<WebSocketFrame>, std::string)> handler) override {
    handler(std::nullopt, why_);
  }
  void sendPing(Done onPong) override {
    if (onPong) onPong(why_);
  }
  void cancel(std::uint16_t) override {}

 private:
  std::string why_;
};

class BeastClient final : public WebSocketClient {
 public:
  explicit BeastClient(asio::thread_pool& pool) : pool_(pool) {}

  std::shared_ptr<WebSocketTask> open(const std::string& url) override {
    auto parsed = parseUrl(url);
    // A bad URL yields a task that fails every call, not a null pointer.
    if (!parsed) return std::make_shared<FailedTask>("bad URL: " + url);
    std::shared_ptr<asio::ssl::context> tls;
    if (parsed->tls) {
      // Each TLS connection gets a context of its own, shared with its task so that it outlives
      // the stream.
      tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      tls->set_default_verify_paths();
      // One more PEM file of CA certificates to trust, as for HTTPS.
      if (const char* bundle = std::getenv("DESKWAVE_CA_BUNDLE"); bundle && *bundle) {
        beast::error_code ec;
        tls->load_verify_file(bundle, ec);
        // An unreadable bundle fails the task rather than falling back to the system store alone.
        if (ec)
          return std::make_shared<FailedTask>("TLS: cannot read the CA bundle " + std::string(bundle) + ": " +
                                              ec.message());
      }
      tls->set_verify_mode(asio::ssl::verify_peer);
    }
    auto task = std::make_shared<BeastTask>(pool_, std::move(*parsed), std::move(tls));
    task->start();
    return task;
  }

 private:
  asio::thread_pool& pool_;
};

}  // namespace

std::shared_ptr<WebSocketClient> makeBeastWebSocketClient(asio::thread_pool& pool) {
  return std::make_shared<BeastClient>(pool);
}

}  // namespace deskwave
