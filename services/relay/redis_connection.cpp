/*
 * Keeps one Redis link alive on the caller's io_context by moving an Impl through its phases:
 * attempt resolves the host, connect opens the stream, signIn pipelines AUTH, SELECT and PING, and
 * the answer to that PING marks the link up. Each handler captures the generation at which it was
 * started and does nothing once drop or stop has raised it, so completions from an abandoned
 * attempt cannot touch the next one. Commands are appended to one outgoing buffer and to a queue
 * of callbacks; read feeds bytes to the parser, and dispatch hands each reply to the oldest
 * callback. drop closes the link, schedules a randomised retry and fails the queued callbacks;
 * stop does the same without retrying and clears the handlers.
 */
#include "redis_connection.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <random>
#include <sstream>
#include <stdexcept>

#include "redis_protocol.h"
#include "redis_stream.h"

namespace deskwave::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Formats a duration for the reasons given to drop; for example, 5000 ms gives "5 s" and 1500 ms
// gives "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
  std::ostringstream text;
  text << static_cast<double>(d.count()) / 1000.0 << " s";
  return text.str();
}

}  // namespace

// One connection attempt's stream and the parser of its bytes. Handlers keep
// it alive until they have run, so a dropped attempt's buffers outlive its
// aborted operations.
struct RedisLink {
  std::shared_ptr<RedisStream> stream;
  // Each attempt gets a new RedisLink, so a new parser is used too, and half-parsed bytes from a
  // dropped link never mix with the next one.
  RedisReplyParser parser;
  std::array<char, 16384> buffer{};
};

// Handlers capture a shared_ptr to Impl, so Impl can outlive its RedisConnection until queued
// handlers have run. Phase is Idle before start, Connecting until the first PING is answered, Up
// after that, Waiting for the retry timer, and Stopped once destroyed.
struct RedisConnection::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { Idle, Connecting, Up, Waiting, Stopped };
  // Remembers the last state passed to stateChange, so repeated failed retries report Down only
  // once.
  enum class Reported { Nothing, Up, Down };
  struct Pending {
    Reply done;
    Clock::time_point sent;
  };

  Impl(asio::io_context& io, RedisUrl url, RedisOptions options)
      : io(io), url(std::move(url)), options(std::move(options)), resolver(io), connectTimer(io), retryTimer(io),
        pingTimer(io), retry(this->options.minRetry), random(std::random_device{}()) {
    if (!this->url.tls) return;
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    // The system's trust store is loaded when it can be. Only a CA file that cannot be loaded
    // throws.
    tls->set_default_verify_paths(ec);
    if (!this->options.caFile.empty()) {
      tls->load_verify_file(this->options.caFile, ec);
      if (ec) throw std::runtime_error("cannot use the CA file " + this->options.caFile + ": " + ec.message());
    }
  }

  // Handlers of an attempt that has since been dropped do nothing.
  bool stale(std::uint64_t of) const { return of != generation || phase == Phase::Stopped; }

  void attempt() {
    phase = Phase::Connecting;
    // Raising the generation here makes any handler still queued from an earlier attempt see
    // itself as stale.
    const auto gen = ++generation;
    link = std::make_shared<RedisLink>();
    link->stream = RedisStream::make(io, tls.get());
    // A single timer covers resolving, connecting, the TLS handshake and sign-in, because the
    // phase stays Connecting until becomeUp.
    connectTimer.expires_after(options.connectTimeout);
    connectTimer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      // The phase check matters because becomeUp cancels this timer, but a completion that was
      // already queued still runs; without the check, an up link could be dropped.
      if (ec || self->stale(gen) || self->phase != Phase::Connecting) return;
      self->drop("no answer within " + seconds(self->options.connectTimeout));
    });
    resolver.async_resolve(url.host, std::to_string(url.port),
                           [self = shared_from_this(), gen](boost::system::error_code ec,
                                                            const tcp::resolver::results_type& found) {
                             if (self->stale(gen)) return;
                             if (ec) return self->drop("cannot resolve " + self->url.host + ": " + ec.message());
                             self->connect(gen, found);
                           });
  }

  void connect(std::uint64_t gen, const tcp::resolver::results_type& found) {
    // The handler captures the link so that its stream stays alive while the connect operation is
    // in flight.
    auto current = link;
    current->stream->connect(found, url.host, [self = shared_from_this(), gen, current](boost::system::error_code ec) {
      if (self->stale(gen)) return;
      if (ec) return self->drop(ec.message());
      // Reading starts before signIn so the replies to AUTH, SELECT and PING are received. flush
      // allows writes while the phase is Connecting.
      self->read(gen, current);
      self->signIn();
    });
  }

  // AUTH and SELECT when asked for, then a PING whose answer shows the link up.
  void signIn() {
    if (url.password) {
      std::vector<std::string> auth{"AUTH"};
      // With a user, the two-argument AUTH is sent; otherwise only the password is sent.
      if (url.user) auth.push_back(*url.user);
      auth.push_back(*url.password);
      send(std::move(auth), [this](const RedisReply& reply) {
        // The replies come back in order AUTH, SELECT, PING. A refused AUTH drops the link before
        // the PING reply arrives, and drop then fails the PING callback while the phase is already
        // Waiting.
        if (reply.isError() && phase == Phase::Connecting) drop("AUTH refused: " + reply.text);
      });
    }
    if (url.database != 0) {
      send({"SELECT", std::to_string(url.database)}, [this](const RedisReply& reply) {
        if (reply.isError() && phase == Phase::Connecting) drop("SELECT refused: " + reply.text);
      });
    }
    const auto started = Clock::now();
    send({"PING"}, [this, started](const RedisReply& reply) {
      if (phase != Phase::Connecting) return;
      if (reply.isError()) return drop("PING refused: " + reply.text);
      roundTrip = std::chrono::duration<double>(Clock::now() - started).count();
      becomeUp();
    });
  }

  void becomeUp() {
    phase = Phase::Up;
    connectTimer.cancel();
    // Resetting the backoff means the next loss waits minRetry again instead of the grown value.
    retry = options.minRetry;
    // Only returns after the first successful link are counted, matching reconnects().
    if (everUp) ++reconnectCount;
    everUp = true;
    lastPing = Clock::now();
    schedulePing(generation);
    report(Reported::Up, "");
  }

  // Looks at the link as often as a PING is due or a reply could become overdue.
  void schedulePing(std::uint64_t gen) {
    // The timer ticks at the shorter of the two periods. For example, with pingInterval 5000 ms
    // and replyTimeout 2000 ms it ticks every 2 s, so an overdue reply is noticed at most one tick
    // late.
    pingTimer.expires_after(std::min(options.pingInterval, options.replyTimeout));
    pingTimer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || self->stale(gen) || self->phase != Phase::Up) return;
      self->checkHealth(gen);
    });
  }

  void checkHealth(std::uint64_t gen) {
    const auto now = Clock::now();
    // Replies arrive in the order the commands were sent, so only the oldest entry can be the
    // first to go overdue.
    if (!pending.empty() && now - pending.front().sent >= options.replyTimeout)
      return drop("no reply within " + seconds(options.replyTimeout));
    // pinging keeps PINGs from piling up behind an unanswered one. A PING that never gets an
    // answer is caught by the reply timeout above.
    if (!pinging && now - lastPing >= options.pingInterval) {
      pinging = true;
      lastPing = now;
      send({"PING"}, [this, now](const RedisReply& reply) {
        pinging = false;
        if (!reply.isError()) roundTrip = std::chrono::duration<double>(Clock::now() - now).count();
      });
    }
    schedulePing(gen);
  }

  void read(std::uint64_t gen, std::shared_ptr<RedisLink> current) {
    auto* into = current->buffer.data();
    const auto size = current->buffer.size();
    current->stream->readSome(asio::buffer(into, size),
                              [self = shared_from_this(), gen, current](boost::system::error_code ec, std::size_t n) {
                                if (self->stale(gen)) return;
                                if (ec == asio::error::eof) return self->drop("the server closed the connection");
                                if (ec) return self->drop(ec.message());
                                // A new read is started only after every complete reply in this
                                // chunk has been dispatched, so each link has at most one read in
                                // flight.
                                if (!current->parser.feed(std::string_view(current->buffer.data(), n)))
                                  return self->drop("cannot parse");
                                try {
                                  while (auto reply = current->parser.next()) {
                                    self->dispatch(std::move(*reply));
                                    // A callback may drop or stop the connection, for example when
                                    // AUTH is refused. The remaining parsed replies then belong to
                                    // a dead link and must not reach the callbacks of the new one.
                                    if (self->stale(gen)) return;
                                  }
                                } catch (const std::exception& e) {
                                  return self->drop(e.what());
                                }
                                self->read(gen, current);
                              });
  }

  void dispatch(RedisReply reply) {
    // Pushed messages go to the handler only when one is set. Subscribe confirmations
    // (["subscribe", channel, count]) fall through and answer their command.
    if (message && reply.type == RedisReply::Type::Array && reply.elements.size() == 3 &&
        reply.elements[0].text == "message") {
      // Calling through a copy keeps the function object alive even if the handler reassigns
      // message while it runs.
      auto handler = message;  // the handler may replace itself
      return handler(reply.elements[1].text, reply.elements[2].text);
    }
    if (reply.type == RedisReply::Type::Array && !reply.elements.empty() && reply.elements[0].text == "pmessage")
      return;
    // A reply with no waiting command means replies and callbacks no longer line up, so the link
    // is dropped rather than guessing.
    if (pending.empty()) return drop("a reply that no command asked for");
    auto done = std::move(pending.front().done);
    pending.pop_front();
    done(reply);
  }

  // The phase is not checked here, so signIn can send while Connecting. Bytes and callbacks are
  // appended in the same order, which keeps the callback queue matched to the replies.
  void send(std::vector<std::string> args, Reply done) {
    outgoing += encodeRedisCommand(args);
    pending.push_back({std::move(done), Clock::now()});
    flush();
  }

  // Keeps at most one write in flight. Commands sent during a write build up in outgoing and go
  // out together when it completes; the shared string keeps those bytes alive until the write
  // finishes.
  void flush() {
    if (writing || outgoing.empty() || (phase != Phase::Connecting && phase != Phase::Up)) return;
    auto bytes = std::make_shared<std::string>(std::move(outgoing));
    outgoing.clear();
    writing = true;
    auto current = link;
    const auto gen = generation;
    current->stream->write(asio::buffer(*bytes),
                           [self = shared_from_this(), gen, current, bytes](boost::system::error_code ec, std::size_t) {
                             if (self->stale(gen)) return;
                             self->writing = false;
                             if (ec) return self->drop("cannot send: " + ec.message());
                             self->flush();
                           });
  }

  void command(std::vector<std::string> args, Reply done) {
    // While Connecting, user commands are refused; only the sign-in commands use send directly.
    if (phase == Phase::Up) return send(std::move(args), std::move(done));
    // The error is posted rather than called, so done never runs inside command. The Stopped check
    // keeps it from running after the connection is destroyed.
    asio::post(io, [self = shared_from_this(), done = std::move(done)] {
      if (self->phase != Phase::Stopped) done(RedisReply::linkError("not connected to Redis"));
    });
  }

  // Ends the attempt or the link, answers what waited for it, and tries again later.
  void drop(const std::string& why) {
    // Makes drop idempotent: only a Connecting or Up link can be dropped.
    if (phase == Phase::Stopped || phase == Phase::Waiting || phase == Phase::Idle) return;
    // Keeps Impl alive in case the state handler or a failed callback destroys the owning
    // RedisConnection.
    auto self = shared_from_this();
    ++generation;
    closeLink();
    phase = Phase::Waiting;
    // The wait is drawn between half and all of the current backoff. For example, 100 ms gives
    // 50–100 ms; the backoff then doubles to 200, 400 and so on, up to maxRetry (10000 ms, so
    // waits of 5–10 s).
    std::uniform_int_distribution<long long> jitter(retry.count() / 2, retry.count());
    retryTimer.expires_after(std::chrono::milliseconds(jitter(random)));
    retry = std::min(retry * 2, options.maxRetry);
    retryTimer.async_wait([self, gen = generation](boost::system::error_code ec) {
      if (ec || self->stale(gen)) return;
      self->attempt();
    });
    // The queue is moved out first, so commands issued from these callbacks are not failed twice.
    // The loop stops if a callback destroyed the connection.
    auto waiting = std::move(pending);
    pending.clear();
    report(Reported::Down, why);
    for (auto& p : waiting) {
      if (phase == Phase::Stopped) return;
      p.done(RedisReply::linkError("connection lost: " + why));
    }
  }

  void closeLink() {
    resolver.cancel();
    connectTimer.cancel();
    pingTimer.cancel();
    if (link) link->stream->close();
    link.reset();
    // Clearing these lets the next attempt start with an empty buffer and with no write or PING
    // marked as in flight.
    outgoing.clear();
    writing = false;
    pinging = false;
  }

  void report(Reported now, const std::string& why) {
    if (reported == now) return;
    reported = now;
    // Calls a copy, so the handler may replace itself.
    if (auto handler = stateChange) handler(now == Reported::Up, why);
  }

  void stop() {
    phase = Phase::Stopped;
    ++generation;
    closeLink();
    retryTimer.cancel();
    // Queued callbacks are discarded, not called, because no callback may run after destruction.
    pending.clear();
    stateChange = nullptr;
    message = nullptr;
  }

  asio::io_context& io;
  RedisUrl url;
  RedisOptions options;
  std::unique_ptr<asio::ssl::context> tls;
  tcp::resolver resolver;
  asio::steady_timer connectTimer, retryTimer, pingTimer;
  std::shared_ptr<RedisLink> link;
  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;
  std::deque<Pending> pending;
  std::string outgoing;
  bool writing = false;
  bool pinging = false;
  Clock::time_point lastPing;
  StateChange stateChange;
  Message message;
  Reported reported = Reported::Nothing;
  bool everUp = false;
  std::uint64_t reconnectCount = 0;
  double roundTrip = 0;
  std::chrono::milliseconds retry;
  std::mt19937 random;
};

RedisConnection::RedisConnection(asio::io_context& io, RedisUrl url, RedisOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(url), std::move(options))) {}

// Impl may live on inside queued handlers; stop makes each of them a no-op.
RedisConnection::~RedisConnection() { impl_->stop(); }

void RedisConnection::onStateChange(StateChange handler) { impl_->stateChange = std::move(handler); }
void RedisConnection::onMessage(Message handler) { impl_->message = std::move(handler); }

void RedisConnection::start() {
  // Only the first call does anything; after that, reconnecting is driven by drop.
  if (impl_->phase == Impl::Phase::Idle) impl_->attempt();
}

void RedisConnection::command(std::vector<std::string> args, Reply done) {
  impl_->command(std::move(args), std::move(done));
}

bool RedisConnection::up() const { return impl_->phase == Impl::Phase::Up; }
double RedisConnection::roundTripSeconds() const { return impl_->roundTrip; }
std::uint64_t RedisConnection::reconnects() const { return impl_->reconnectCount; }

}  // namespace deskwave::relay
