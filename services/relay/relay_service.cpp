/*
 * Runs the relay's network front: it accepts TCP connections, admits them against connection
 * limits and hands each one to an HttpConnection, which over TLS first completes the handshake. An
 * HttpConnection either upgrades to a WebSocket Member or answers one HTTP request and closes.
 * Members join rooms in the shared RoomTable and forward frames to each other through per-member
 * write queues. These queues are bounded per member and, through makeRoomFor, by a budget across
 * all members. Impl holds the state that everything shares; each connection keeps a shared_ptr to
 * it, so it outlives RelayService until the last handler ends.
 */
#include "relay_service.h"

#include "app_files.h"
#include "auth_forwarder.h"
#include "connection_limits.h"
#include "descriptor_limit.h"
#include "platform/net/accept_backoff.h"
#include "room_table.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

namespace deskwave::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Upper bound for any request body. readRequest lowers it to kMaxAuthBody for "/auth", and the
// constructor reuses kMaxAuthBody as the largest answer accepted from the account service.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr std::size_t kMaxAuthBody = 64 * 1024;
// Only sign-in actions whose X-Amz-Target header begins with this prefix are considered by auth().
constexpr std::string_view kCognitoPrefix = "AWSCognitoIdentityProviderService.";
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);
// One log line per key per minute. It is used both for refused connections and for failed TLS
// handshakes.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// Converts Beast's string_view to std::string_view without copying; the result points into the
// request's storage.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The path of a request target, without its query.
std::string_view pathOf(beast::string_view target) { return view(target).substr(0, view(target).find('?')); }

}  // namespace

// A WebSocket member as the service sees it, whatever its stream.
class MemberBase : public RoomMember {
 public:
  // Drops the connection at once (the service is going away).
  virtual void shutdown() = 0;
  // Bytes of frames waiting to be written to it.
  virtual std::size_t queuedBytes() const = 0;
  // Closes it at once to free the relay's memory for queued frames.
  virtual void dropForMemory() = 0;
};

// State shared by every connection of one service. It is reached through shared_ptr so that
// handlers still pending after ~RelayService keep it alive.
struct RelayService::Impl : std::enable_shared_from_this<Impl> {
  // `rooms` is given references to `metrics` and `this`. Members are built in declaration order,
  // and `metrics` is declared before `rooms`, so the reference is to a constructed object.
  Impl(asio::io_context& io, Limits limits, Classifier classifier, Log log, const WebOptions& web,
       const ServiceOptions& options)
      : io(io), acceptor(io), acceptPause(io), limits(limits), classifier(std::move(classifier)), log(std::move(log)),
        logFormat(options.logFormat), app(web.appFolder, web.maxAppFileBytes), clientId(web.accountsClientId),
        rooms(
            RoomTable::Options{limits.maxMembersPerRoom, limits.maxRooms}, metrics,
            [this](const LogEvent& e) { event(e); }, options.broker),
        connections(limits.maxConnections, limits.maxConnectionsPerAddress),
        joinRate(limits.joinsPerSecond, limits.joinBurst) {}

  void accept();
  void acceptFailed(const beast::error_code& ec);
  void admit(tcp::socket socket);
  // Makes room in the budget of all members' queued frames for `bytes` more,
  // closing the members that hold the most until they fit. False when they do
  // not fit even so (`recipient` has then been closed too).
  bool makeRoomFor(std::size_t bytes, MemberBase& recipient);
  // Without a log callback, events are dropped after any counters have been updated.
  void event(const LogEvent& e) {
    if (log) log(formatLogEvent(logFormat, e));
  }
  // A line about the relay itself, not one connection.
  void say(const std::string& line) { event(LogEvent{0, {}, "relay", line}); }
  std::string metricsPage();

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;  // after a failed accept
  AcceptBackoff acceptBackoff{Seconds(0.05), Seconds(1)};
  Limits limits;
  Classifier classifier;
  Log log;
  LogFormat logFormat;
  RelayMetrics metrics;
  AppFiles app;
  std::unique_ptr<AuthForwarder> auth;  // null: this relay offers no sign-in
  std::optional<std::string> clientId;
  RoomTable rooms;
  std::optional<TlsFiles> tlsFiles;
  // Replaced whole by reloadCertificates. Each connection copies the pointer it was accepted with,
  // so a reload affects only later connections.
  std::shared_ptr<asio::ssl::context> tls;  // the pair new connections get; null: plain
  ConnectionCounts connections;
  LogThrottle refusalLog{kRefusalLogInterval};
  LogThrottle handshakeLog{kRefusalLogInterval};
  KeyedRate joinRate;
  // The sum of every member's queuedBytes_. It is raised in send() and lowered by the write
  // handler, discardQueue() and ~Member, and makeRoomFor compares it with limits.maxQueuedBytes.
  std::size_t queuedBytes = 0;                      // of all members
  // Weak pointers, so this list never keeps a member alive. Expired entries are pruned in route()
  // and metricsPage().
  std::vector<std::weak_ptr<MemberBase>> everyone;  // for shutting down and the memory budget
  std::uint64_t nextId = 1;
};

// One WebSocket client, over a plain or a TLS stream.
template <class Stream>
class Member : public MemberBase, public std::enable_shared_from_this<Member<Stream>> {
 public:
  // The token count starts at messageBurst, so a new member may send a full burst before the
  // per-second rate applies.
  Member(std::shared_ptr<RelayService::Impl> service, websocket::stream<Stream> ws, std::uint64_t id, std::string peer,
         std::string addressKey, ConnectionCounts::Slot slot, std::shared_ptr<asio::ssl::context> tls)
      : service_(std::move(service)), ws_(std::move(ws)), joinTimer_(ws_.get_executor()), id_(id),
        peer_(std::move(peer)), addressKey_(std::move(addressKey)), slot_(std::move(slot)), tls_(std::move(tls)),
        tokens_(service_->limits.messageBurst), lastRefill_(std::chrono::steady_clock::now()) {}

  // Gives back to the shared budget whatever this member still had counted when the last reference
  // goes.
  ~Member() override { service_->queuedBytes -= queuedBytes_; }

  std::uint64_t connectionId() const override { return id_; }
  const std::string& peer() const override { return peer_; }
  void deliver(const std::shared_ptr<const std::string>& frame) override { send(frame); }
  std::size_t queuedBytes() const override { return queuedBytes_; }

  // Reads start only after the WebSocket handshake succeeds. The join timer runs from that moment
  // for joinTimeoutSeconds; it holds a weak pointer, so a pending timer does not keep the member
  // alive.
  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(service_->limits.maxFrameBytes);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->say("handshake_failed", "WebSocket handshake failed: " + ec.message());
      self->say("connected", "connected");
      self->joinTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(self->service_->limits.joinTimeoutSeconds)));
      self->joinTimer_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->joined()) return;
        s->say("join_timeout", "closed: did not join in time");
        s->close(websocket::close_code::policy_error);
      });
      self->read();
    });
  }

  // Used by ~RelayService after rooms were cleared. Setting done_ makes gone() a no-op when the
  // closed socket fails the pending read and write, so no leave or log line follows.
  void shutdown() override {
    done_ = true;
    joinTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void dropForMemory() override { dropNow("memory", "dropped: the relay's memory for queued messages is full"); }

  // Frames can arrive here from room forwarding, pong replies and refusals. Past the member's own
  // frame or byte limit the whole member is closed as a slow reader, not just this frame. Only a
  // push onto an empty queue starts writeNext, because otherwise a write is in flight and its
  // handler chains the next.
  void send(const std::shared_ptr<const std::string>& text) {
    if (closing_ || done_) return;
    if (queue_.size() >= service_->limits.maxQueuedFrames ||
        queuedBytes_ + text->size() > service_->limits.maxQueuedBytesPerMember)
      return dropNow("slow_reader", "dropped: not reading its messages");
    // The shared budget is checked after the per-member limits. A false result means this member
    // has already been closed.
    if (!service_->makeRoomFor(text->size(), *this)) return;
    queue_.push_back(text);
    queuedBytes_ += text->size();
    service_->queuedBytes += text->size();
    if (queue_.size() == 1) writeNext();
  }

 private:
  void read() {
    // One message at a time. The handler re-arms read() after each message, and any error ends the
    // loop through gone().
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      // A message over read_message_max fails the read with message_too_big; it is counted as
      // "oversize" before the member closes.
      if (ec == websocket::error::message_too_big) ++self->service_->metrics.drops["oversize"];
      if (ec) return self->gone(ec == websocket::error::closed ? "closed" : "closed: " + ec.message());
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Empties the buffer so the next message does not start with this one's bytes.
      self->buffer_.consume(self->buffer_.size());
      ++self->service_->metrics.framesReceived;
      // Binary messages are counted and logged as "binary" drops but keep the member open.
      if (!self->ws_.got_text()) self->drop("binary", "binary frame dropped");
      else self->handle(text);
      self->read();
    });
  }

  // Token bucket: tokens grow by elapsed seconds times messagesPerSecond, capped at messageBurst,
  // and each frame costs one. With 10 per second and 0 tokens, a frame 0.05 s later finds 0.5
  // tokens and is refused; one 0.1 s later finds 1 and passes.
  bool withinRate() {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
    lastRefill_ = now;
    tokens_ = std::min(service_->limits.messageBurst, tokens_ + elapsed * service_->limits.messagesPerSecond);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  void handle(const std::string& text) {
    // Once closing, frames still read are ignored without counting against the rate.
    if (closing_) return;
    if (!withinRate()) return drop("rate", "over its message rate: frame dropped");
    // Parsing with exceptions off turns invalid JSON into a discarded value, so bad input is
    // dropped instead of throwing.
    const auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string())
      return drop("malformed", "malformed frame dropped");
    const auto type = j["type"].get<std::string>();
    // A roomId must be a string of 1 to 128 characters; anything else is a "malformed" drop.
    if (type == "join") {
      if (!j.contains("roomId") || !j["roomId"].is_string() || j["roomId"].get<std::string>().empty() ||
          j["roomId"].get<std::string>().size() > 128)
        return drop("malformed", "join without a valid roomId dropped");
      join(j["roomId"].get<std::string>());
    } else if (type == "message") {
      // Forwarded unchanged.
      if (!service_->rooms.forward(*this, std::make_shared<const std::string>(text)))
        return drop("not_joined", "message before joining dropped");
    } else if (type == "ping") {
      // Browsers cannot send WebSocket pings; this one is answered to its sender alone.
      send(std::make_shared<const std::string>(R"({"type":"pong"})"));
    } else {
      // Unknown types are dropped but the member stays open.
      drop("unknown_type", "frame of unknown type dropped");
    }
  }

  // Only one join may be unanswered at a time. The join rate is keyed by the address key, so it is
  // shared across all connections from one address.
  void join(const std::string& room) {
    if (joining_) return drop("join_pending", "join while another is answered dropped");
    if (!service_->joinRate.take(addressKey_, Clock::now())) {
      ++service_->metrics.joinsRefused["join_rate"];
      return refuse("too many joins", "join_rate");
    }
    joining_ = true;
    service_->rooms.join(this->shared_from_this(), room,
                         [self = this->shared_from_this()](const RoomTable::JoinResult& result) {
                           self->joining_ = false;
                           // Closed while the join was asked: it must not stay in the room.
                           if (self->closing_ || self->done_) return self->service_->rooms.leave(*self);
                           // A refused join closes the member after its error frame is written. A
                           // successful one marks it joined for good, so the join timeout can no
                           // longer close it.
                           if (!result.joined)
                             return self->refuse(result.refusal, RoomTable::refusalReason(result.refusal));
                           self->joinedOnce_ = true;
                           self->joinTimer_.cancel();
                         });
  }

  bool joined() const { return joinedOnce_; }

  // Queues the error frame and asks writeNext to close with policy_error once the queue has
  // drained.
  void refuse(const std::string& why, const std::string& reason) {
    say("join_refused", "join refused: " + why, {{"reason", reason}});
    send(std::make_shared<const std::string>(Json{{"type", "error"}, {"error", why}}.dump()));
    closeAfterWrites_ = true;
  }

  // Counts and logs only; the member stays open.
  void drop(const std::string& reason, const std::string& text) {
    ++service_->metrics.drops[reason];
    say("dropped", text, {{"reason", reason}});
  }

  void say(const std::string& event, const std::string& text, Json fields = Json::object()) {
    service_->event(LogEvent{id_, peer_, event, text, std::move(fields)});
  }

  // Closes the member at once without waiting for anything it has not read:
  // its queued frames are let go, its socket closed (which ends a write stuck
  // behind a full socket buffer) and it leaves its room, so its peers are told.
  void dropNow(const std::string& reason, const std::string& text) {
    // closing_ and done_ make this a no-op on a member that is already on its way out, so it is
    // counted at most once.
    if (closing_ || done_) return;
    closing_ = true;
    drop(reason, text);
    joinTimer_.cancel();
    discardQueue();
    service_->rooms.leave(*this);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Lets go of the queued frames but the one being written (its buffer stays
  // in use until the write ends), and of all their bytes in the budgets.
  void discardQueue() {
    if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
    service_->queuedBytes -= queuedBytes_;
    queuedBytes_ = 0;
    accounted_ = queue_.empty();
  }

  // Writes the front frame as text. The frame stays in the queue until the write ends, because the
  // buffer points into it.
  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      const auto size = self->queue_.front()->size();
                      if (!ec) {
                        ++self->service_->metrics.framesForwarded;
                        self->service_->metrics.bytesForwarded += size;
                      }
                      self->queue_.pop_front();
                      // A write that failed is still popped and accounted, before gone() runs.
                      if (self->accounted_) {
                        self->queuedBytes_ -= size;
                        self->service_->queuedBytes -= size;
                      }
                      self->accounted_ = true;
                      if (ec) return self->gone("closed: " + ec.message());
                      if (!self->queue_.empty()) return self->writeNext();
                      // A refused member is closed only after everything queued before and
                      // including its error frame has been written.
                      if (self->closeAfterWrites_) self->close(websocket::close_code::policy_error);
                    });
  }

  // Starts the WebSocket close handshake. gone() follows however the close ends, and closing_
  // keeps it from starting twice.
  void close(websocket::close_code code) {
    if (closing_) return;
    closing_ = true;
    joinTimer_.cancel();
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) { self->gone("closed"); });
  }

  // Runs once, guarded by done_. Leaving the room before discarding the queue tells its peers, and
  // closing the socket ends any read or write still pending.
  void gone(const std::string& why) {
    if (done_) return;
    done_ = true;
    joinTimer_.cancel();
    service_->rooms.leave(*this);
    say("closed", why);
    discardQueue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<RelayService::Impl> service_;
  websocket::stream<Stream> ws_;
  asio::steady_timer joinTimer_;
  std::uint64_t id_;
  std::string peer_;
  std::string addressKey_;
  ConnectionCounts::Slot slot_;
  // Keeps the SSL context alive while the stream uses it, even after a reload replaced the
  // service's pointer.
  std::shared_ptr<asio::ssl::context> tls_;  // the pair this connection was accepted with
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool accounted_ = true;  // false: the frame being written was let go of in the budgets already
  // Fractional tokens of the rate limit in withinRate(), between 0 and messageBurst.
  double tokens_;
  std::chrono::steady_clock::time_point lastRefill_;
  bool closing_ = false;
  bool closeAfterWrites_ = false;
  bool done_ = false;
  bool joining_ = false;
  bool joinedOnce_ = false;
};

// Evicts whole members, largest queue first, until the new frame fits. With a budget of 1000, 900
// queued and 200 arriving, dropping a member that holds 500 leaves 400 + 200, which fits. If the
// largest is the recipient itself, the frame is not queued.
bool RelayService::Impl::makeRoomFor(std::size_t bytes, MemberBase& recipient) {
  while (queuedBytes + bytes > limits.maxQueuedBytes) {
    std::shared_ptr<MemberBase> largest;
    for (const auto& weak : everyone)
      if (auto m = weak.lock(); m && m->queuedBytes() > 0 && (!largest || m->queuedBytes() > largest->queuedBytes()))
        largest = m;
    if (!largest) {
      // Nothing queued anywhere and still too large: the frame alone is over the budget.
      recipient.dropForMemory();
      return false;
    }
    largest->dropForMemory();
    if (largest.get() == &recipient) return false;
  }
  return true;
}

namespace {

// Reads one HTTP request; upgrades WebSocket requests (on any path), answers
// the rest: "/scan", "/health", the web app under "/app/" and sign-in at "/auth".
// Over TLS it first completes the handshake, within a time limit.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // Chooses the TLS paths (handshake, close_notify) at compile time.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  HttpConnection(std::shared_ptr<RelayService::Impl> service, tcp::socket socket, std::uint64_t id, std::string peer,
                 std::string addressKey, ConnectionCounts::Slot slot, std::shared_ptr<asio::ssl::context> tls)
      : service_(std::move(service)), stream_(makeStream(std::move(socket), tls)), id_(id), peer_(std::move(peer)),
        addressKey_(std::move(addressKey)), slot_(std::move(slot)), tls_(std::move(tls)) {}

  void start() {
    // The 10 s expiry bounds the handshake. On failure nothing else holds this object, so it and
    // its socket are released when the handler returns.
    if constexpr (kTls) {
      lowest().expires_after(kTlsHandshakeTime);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          // Scanners and plain clients fail here all day: a line per address a minute is enough.
          if (self->service_->handshakeLog.due(self->addressKey_, Clock::now()))
            self->say("tls_failed", "TLS handshake failed: " + ec.message());
          return;
        }
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

 private:
  // The TLS stream is built on the context passed in; the same pointer is kept in tls_ so the
  // context lives as long as the stream.
  static Stream makeStream(tcp::socket socket, const std::shared_ptr<asio::ssl::context>& tls) {
    if constexpr (kTls) return Stream(std::move(socket), *tls);
    else return Stream(std::move(socket));
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void readRequest() {
    // The header is read with the larger limit. The final limit is chosen once the path is known.
    parser_.body_limit(kMaxRequestBody);
    // Reading the whole request, header and body, must finish within 30 s. The expiry is reset in
    // route() or send().
    lowest().expires_after(std::chrono::seconds(30));
    http::async_read_header(
        stream_, buffer_, parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          // Read errors and time-outs end the connection without an answer.
          if (ec) return;
          // Sign-in bodies are small; the rest may carry a long list of names. The
          // limit is checked here for a declared length (the parser did so against
          // the larger one already) and while reading for a chunked body.
          const bool auth = pathOf(self->parser_.get().target()) == "/auth";
          const auto limit = auth ? kMaxAuthBody : kMaxRequestBody;
          // For example, "/auth" with Content-Length 70000 is answered 413 before any of the body
          // is read.
          if (const auto length = self->parser_.content_length(); length && *length > limit)
            return self->reply(http::status::payload_too_large, R"({"error":"request too large"})");
          self->parser_.body_limit(limit);
          http::async_read(self->stream_, self->buffer_, self->parser_, [self](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit)
              return self->reply(http::status::payload_too_large, R"({"error":"request too large"})");
            if (ec) return;
            self->route();
          });
        });
  }

  using Response = http::response<http::string_body>;

  void route() {
    auto request = parser_.release();
    // The upgrade is taken on any path. The stream, address key and connection slot move into the
    // Member, so this HttpConnection must not touch them afterwards.
    if (websocket::is_upgrade(request)) {
      // The WebSocket's own suggested timeouts replace the HTTP read deadline.
      lowest().expires_never();
      auto member = std::make_shared<Member<Stream>>(service_, websocket::stream<Stream>(std::move(stream_)), id_,
                                                     peer_, std::move(addressKey_), std::move(slot_), tls_);
      std::erase_if(service_->everyone, [](const std::weak_ptr<MemberBase>& m) { return m.expired(); });
      service_->everyone.push_back(member);
      member->start(std::move(request));
      return;
    }
    // /scan, /health and /metrics compare the whole target, so a query string makes them "not
    // found"; /auth and /app match the path only.
    if (request.target() == "/scan" && request.method() == http::verb::post) return scan(request);
    if (request.target() == "/health") return reply(http::status::ok, R"({"status":"ok"})");
    if (request.target() == "/metrics" && request.method() == http::verb::get) {
      auto response = jsonResponse(http::status::ok, service_->metricsPage());
      response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      return send(std::move(response));
    }
    const auto path = pathOf(request.target());
    if (path == "/auth") return auth(request);
    if (path == "/app" || path.starts_with("/app/")) return app(request, path);
    reply(http::status::not_found, R"({"error":"not found"})");
  }

  void scan(const http::request<http::string_body>& request) {
    // One non-string entry makes the whole request invalid, even if the other names are good.
    const auto j = Json::parse(request.body(), nullptr, false);
    std::vector<std::string> names;
    bool valid = j.is_object() && j.contains("names") && j["names"].is_array();
    if (valid) {
      for (const auto& n : j["names"]) {
        if (!n.is_string()) valid = false;
        else names.push_back(n.get<std::string>());
      }
    }
    if (!valid) return reply(http::status::bad_request, R"({"error":"invalid json"})");
    const auto tools = service_->classifier.classify(names);
    say("scan", "scan: " + std::to_string(names.size()) + " names, " + std::to_string(tools.size()) + " AI tools");
    // The replace error handler keeps invalid UTF-8 in a tool name from throwing during dump().
    reply(http::status::ok, Json{{"tools", tools}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // The web app's files, and its configuration generated from the relay's own.
  void app(const http::request<http::string_body>& request, std::string_view path) {
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      auto response = jsonResponse(http::status::method_not_allowed, R"({"error":"method not allowed"})");
      response.set(http::field::allow, "GET, HEAD");
      return send(std::move(response));
    }
    if (path == "/app") {
      Response response(http::status::moved_permanently, 11);
      response.set(http::field::location, "/app/");
      return send(std::move(response));
    }
    // Generated on each request: clientId is null when none is configured, and signIn is true only
    // when a forwarder exists.
    if (path == "/app/config.json") {
      const Json config{{"clientId", service_->clientId ? Json(*service_->clientId) : Json(nullptr)},
                        {"signIn", service_->auth != nullptr}};
      return sendApp(request, head, "application/json", config.dump());
    }
    std::string problem;
    // Drops the leading "/app", so "/app/index.html" is looked up as "/index.html". A problem is
    // logged even when a file is returned.
    auto file = service_->app.find(path.substr(5), &problem);
    if (!problem.empty()) say("app_file_refused", problem);
    if (!file) return reply(http::status::not_found, R"({"error":"not found"})");
    sendApp(request, head, file->contentType, std::move(file->contents));
  }

  void sendApp(const http::request<http::string_body>& request, bool head, const std::string& type, std::string body) {
    Response response(http::status::ok, 11);
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    // The policy is built from the request's Host header.
    response.set("Content-Security-Policy", appContentSecurityPolicy(view(request[http::field::host])));
    response.set("Referrer-Policy", "no-referrer");
    response.body() = std::move(body);
    send(std::move(response), head);
  }

  // Sign-in requests, checked and passed on to the account service.
  void auth(http::request<http::string_body>& request) {
    // Without a forwarder, /auth answers 404 like an unknown path.
    if (!service_->auth) return reply(http::status::not_found, R"({"error":"sign-in is not offered by this relay"})");
    if (request.method() != http::verb::post) {
      auto response = jsonResponse(http::status::method_not_allowed, R"({"error":"method not allowed"})");
      response.set(http::field::allow, "POST");
      return send(std::move(response));
    }
    const std::string_view target = view(request["X-Amz-Target"]);
    // A target without the prefix yields an empty action, which is refused with 403 below.
    const auto action = target.starts_with(kCognitoPrefix) ? target.substr(kCognitoPrefix.size()) : "";
    if (action != "InitiateAuth" && action != "GetUser")
      return refuseAuth("that request is not offered by this relay", target);
    const auto body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object()) return reply(http::status::bad_request, R"({"error":"the body is not a JSON object"})");
    if (action == "InitiateAuth") {
      // value() yields null for a missing or non-string field, which never equals the string, so
      // the request is refused.
      if (body.value("AuthFlow", Json()) != "USER_PASSWORD_AUTH")
        return refuseAuth("only USER_PASSWORD_AUTH sign-in is offered by this relay", target);
      if (service_->clientId && body.value("ClientId", Json()) != *service_->clientId)
        return refuseAuth("unknown app client", target);
    }
    lowest().expires_never();  // the answer may take the account service's whole time-out
    // The body is moved to the forwarder, and the callback keeps this connection alive until the
    // answer is sent.
    service_->auth->forward(action, std::move(request.body()), [self = this->shared_from_this()](AuthAnswer answer) {
      Response response;
      response.result(answer.status);
      response.set(http::field::content_type, answer.contentType);
      response.set(http::field::cache_control, "no-store");
      response.set("X-Content-Type-Options", "nosniff");
      response.body() = std::move(answer.body);
      self->send(std::move(response));
    });
  }

  void refuseAuth(const std::string& why, std::string_view target) {
    // The logged target is cut to 80 characters and stripped of control characters, so the header
    // cannot add lines to the log.
    std::string shown(target.substr(0, 80));
    std::erase_if(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    say("auth_refused", "sign-in request refused (" + shown + "): " + why);
    reply(http::status::forbidden, Json{{"error", why}}.dump());
  }

  static Response jsonResponse(http::status status, std::string body) {
    // The 11 is HTTP/1.1.
    Response response(status, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    return response;
  }

  void reply(http::status status, std::string body) { send(jsonResponse(status, std::move(body))); }

  // Writes `response` and closes the connection; for a HEAD request only its
  // header (with the length the body would have).
  void send(Response response, bool headOnly = false) {
    // keep_alive(false) means each connection answers one request; send() always ends in
    // shutdown().
    response.keep_alive(false);
    response.prepare_payload();
    lowest().expires_after(std::chrono::seconds(30));
    if (headOnly) {
      // The header or response is held by a shared_ptr captured in the handler, because
      // async_write needs it to stay alive until completion.
      auto header = std::make_shared<http::response<http::empty_body>>(std::move(response.base()));
      return http::async_write(stream_, *header,
                               [self = this->shared_from_this(), header](beast::error_code ec, std::size_t) {
                                 self->shutdown(ec);
                               });
    }
    auto shared = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *shared, [self = this->shared_from_this(), shared](beast::error_code ec, std::size_t) {
      self->shutdown(ec);
    });
  }

  // Ends the connection after the answer: over TLS with its close_notify
  // first (bounded by the stream's time limit).
  void shutdown(beast::error_code writeError) {
    // close_notify is attempted only after a successful write. After a failed write, or on plain
    // TCP, both directions are shut at once.
    if constexpr (kTls) {
      if (!writeError) {
        return stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
          beast::error_code ignored;
          self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
      }
    }
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  void say(const std::string& event, const std::string& text) { service_->event(LogEvent{id_, peer_, event, text}); }

  std::shared_ptr<RelayService::Impl> service_;
  Stream stream_;
  std::uint64_t id_;
  std::string peer_;
  std::string addressKey_;
  ConnectionCounts::Slot slot_;
  std::shared_ptr<asio::ssl::context> tls_;  // kept for the stream that was made with it
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
};

}  // namespace

void RelayService::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // operation_aborted comes from closing the acceptor in ~RelayService and ends the accept loop.
    if (ec == asio::error::operation_aborted) return;
    if (ec) return self->acceptFailed(ec);
    // A nonzero count means the previous accepts failed; a single line marks the recovery.
    if (const auto failures = self->acceptBackoff.succeeded())
      self->say("accepting again after " + std::to_string(failures) + " failed accepts");
    self->admit(std::move(socket));
    self->accept();
  });
}

// Out of descriptors or memory, the connection waiting to be accepted stays
// queued: trying again at once would only spin, so accepting pauses, longer
// while the failures go on, with one log line per episode.
void RelayService::Impl::acceptFailed(const beast::error_code& ec) {
  // The log line is written only at the start of an episode, but every failure is counted.
  ++metrics.acceptErrors;
  const auto step = acceptBackoff.failed();
  if (step.startsEpisode)
    event(LogEvent{0,
                   {},
                   "accept_failed",
                   "accept failed: " + ec.message() + "; pausing new connections",
                   {{"reason", ec.message()}}});
  acceptPause.expires_after(std::chrono::duration_cast<Clock::duration>(step.pause));
  // A cancelled pause, when the service is going away, does not accept again.
  acceptPause.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->accept();
  });
}

// A new connection is counted or, past a connection limit, closed before
// anything is read from it.
void RelayService::Impl::admit(tcp::socket socket) {
  ++metrics.connectionsAccepted;
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // remote_endpoint fails when the peer has already disconnected. The accept is counted, but no
  // slot is taken.
  if (ec) return;  // already gone
  auto key = addressKey(peer.address());
  auto shown = peer.address().to_string() + ":" + std::to_string(peer.port());
  std::string refusal;
  auto slot = connections.admit(key, refusal);
  if (!slot) {
    ++metrics.connectionsRefused[refusal];
    // Refusals over the total limit share one throttle key (the empty string), so at most one line
    // a minute is logged for them; per-address refusals are throttled per address key.
    if (refusalLog.due(refusal == "total" ? std::string() : key, Clock::now()))
      event(LogEvent{0,
                     {},
                     "connection_refused",
                     refusal == "total" ? "connection refused: " + std::to_string(limits.maxConnections) +
                                              " connections open (" + shown + " and any others for a minute)"
                                        : "connection refused: " + std::to_string(limits.maxConnectionsPerAddress) +
                                              " connections open from " + key + " (" + shown +
                                              " and any others from there for a minute)",
                     {{"reason", refusal}, {"address", key}}});
    socket.close(ec);
    return;
  }
  // Ids start at 1, because relay-wide log lines use id 0.
  const auto id = nextId++;
  // The TLS choice and context are fixed per connection here, at admission time.
  if (tls)
    std::make_shared<HttpConnection<TlsStream>>(shared_from_this(), std::move(socket), id, std::move(shown),
                                                std::move(key), std::move(*slot), tls)
        ->start();
  else
    std::make_shared<HttpConnection<PlainStream>>(shared_from_this(), std::move(socket), id, std::move(shown),
                                                  std::move(key), std::move(*slot), nullptr)
        ->start();
}

RelayService::RelayService(asio::io_context& io, const std::string& address, std::uint16_t port, Limits limits,
                           Classifier classifier, Log log, WebOptions web, ServiceOptions options)
    : impl_(std::make_shared<Impl>(io, limits, std::move(classifier), std::move(log), web, options)) {
  // A certificate that fails to load makes the constructor throw, before anything listens.
  if (options.tls) {
    std::string error;
    impl_->tls = loadServerTls(*options.tls, error);
    if (!impl_->tls) throw std::runtime_error(error);
    impl_->tlsFiles = options.tls;
  }
  if (!web.accountsUrl.empty()) {
    auto endpoint = AccountsEndpoint::parse(web.accountsUrl);
    if (!endpoint) throw std::invalid_argument("not an http:// or https:// URL: " + web.accountsUrl);
    AuthForwarderOptions options;
    options.caFile = web.accountsCaFile;
    // Seconds become milliseconds: 2.5 gives 2500 ms, and fractions below a millisecond are
    // truncated.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(web.accountsTimeoutSeconds * 1000));
    options.maxAnswerBytes = kMaxAuthBody;
    impl_->auth = std::make_unique<AuthForwarder>(io, std::move(*endpoint), options, impl_->log);
  }
  // make_address throws on text that is not an IP address, so a host name cannot be used here.
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Accepting starts only after TLS and sign-in are set up, so the first connection sees the final
  // configuration.
  impl_->accept();
}

// Closing the acceptor stops the accept loop, and rooms are cleared before members are shut down.
// Handlers still pending keep Impl alive until they end with errors.
RelayService::~RelayService() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->rooms.clear();
  for (const auto& weak : impl_->everyone)
    if (auto member = weak.lock()) member->shutdown();
}

// With port 0 in the constructor, this reports the port the system chose.
std::uint16_t RelayService::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t RelayService::roomCount() const { return impl_->rooms.roomCount(); }

// Returns nullopt on success or the error text. A failed reload leaves the current context in use,
// and connections already open keep the context they were accepted with.
std::optional<std::string> RelayService::reloadCertificates() {
  if (!impl_->tlsFiles) return "this relay has no certificate (no --tls-cert and --tls-key)";
  std::string error;
  auto loaded = loadServerTls(*impl_->tlsFiles, error);
  if (!loaded) {
    impl_->event(LogEvent{
        0, {}, "tls_reload_failed", "certificate not reloaded, the old one stays: " + error, {{"reason", error}}});
    return error;
  }
  impl_->tls = std::move(loaded);
  impl_->event(LogEvent{0, {}, "tls_reloaded", "certificate reloaded: " + impl_->tlsFiles->certificate.string()});
  return std::nullopt;
}

std::string RelayService::Impl::metricsPage() {
  RelayMetrics::Gauges gauges;
  // Pruning first makes the websockets gauge count only members that are still alive.
  std::erase_if(everyone, [](const std::weak_ptr<MemberBase>& m) { return m.expired(); });
  gauges.connections = connections.total();
  gauges.websockets = everyone.size();
  gauges.queuedBytes = queuedBytes;
  gauges.descriptorLimit = currentDescriptorLimit();
  gauges.rooms = rooms.roomCount();
  gauges.members = rooms.memberCount();
  std::optional<RoomBroker::State> broker;
  if (rooms.broker()) broker = rooms.broker()->state();
  return renderPrometheus(metrics, gauges, broker);
}

}  // namespace deskwave::relay
