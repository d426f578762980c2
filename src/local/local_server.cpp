/*
 * Runs the local link's connections. The listener hands each connection to accept, which wraps it
 * in a Session with a whole-request deadline and an idle timer. readMore appends each chunk to the
 * session buffer and reframes it; a complete request goes to answer, and respond writes the head
 * and shared body and then closes. Body bytes of all sessions draw on one shared atomic budget,
 * which is reserved once a header declares a length and returned when the session is destroyed.
 * Callbacks hold the server weakly, and refusals are logged at most once a minute per kind.
 */
#include "local/local_server.h"

#include "platform/runtime/console.h"

namespace deskwave {

// One connection and the bytes it has sent so far.
struct LocalServer::Session {
  // Runs when the last holder of the session lets go, which can be a read or write callback. It
  // returns the reserved body bytes to the shared counter.
  ~Session() {
    idle.cancel();
    timeout.cancel();
    if (budget) budget->fetch_sub(reserved);
  }

  std::shared_ptr<TcpConnection> connection;
  std::string buffer;
  TaskHandle timeout;  // the whole request, then the whole answer
  TaskHandle idle;     // no byte for too long
  // Shared with the server's counter, so the reservation can be returned even if the server goes
  // first.
  std::shared_ptr<std::atomic<std::size_t>> budget;
  std::size_t reserved = 0;  // body bytes taken from the budget
};

// The server must be owned by a shared_ptr because its callbacks capture weak_from_this. Without a
// print function, lines go to the console.
std::shared_ptr<LocalServer> LocalServer::create(Runtime runtime, boost::asio::thread_pool& io,
                                                 std::shared_ptr<ServiceAdvertiser> advertiser, Options options,
                                                 Print print) {
  if (!print) print = [](const std::string& line) { printLine(line); };
  return std::shared_ptr<LocalServer>(
      new LocalServer(std::move(runtime), io, std::move(advertiser), options, std::move(print)));
}

LocalServer::LocalServer(Runtime runtime, boost::asio::thread_pool& io, std::shared_ptr<ServiceAdvertiser> advertiser,
                         Options options, Print print)
    : runtime_(std::move(runtime)), io_(io), advertiser_(std::move(advertiser)), options_(options),
      print_(std::move(print)) {}

LocalServer::~LocalServer() {
  std::lock_guard lock(listenerMutex_);
  if (listener_) listener_->stop();
}

void LocalServer::start() {
  std::string error;
  TcpServer::Options tcp;
  tcp.port = options_.port;
  tcp.maxConnections = options_.maxConnections;
  tcp.loopbackOnly = options_.loopbackOnly;
  tcp.maxPerSource = options_.maxPerSource;
  tcp.log = [print = print_](const std::string& line) { print("HTTPServer: " + line); };
  auto listener = TcpServer::listen(
      io_, tcp,
      [weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
      },
      error);
  // On failure nothing is stored, so port() stays nullopt and nothing is advertised.
  if (!listener) {
    print_("HTTPServer: failed to create listener: " + error);
    return;
  }
  // The port is read before the listener moves into listener_, and advertising starts only after
  // it is stored.
  const auto port = listener->port();
  {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
  }
  print_("HTTPServer state: ready");
  if (advertiser_) advertiser_->advertise(kServiceName, kServiceType, port);
}

void LocalServer::stop() {
  std::shared_ptr<TcpServer> listener;
  {
    std::lock_guard lock(listenerMutex_);
    // Moved out under the lock and stopped outside it. A second stop, or one before a successful
    // start, finds nothing and returns.
    listener = std::move(listener_);
  }
  if (!listener) return;
  listener->stop();
  if (advertiser_) advertiser_->withdraw();
  print_("HTTPServer state: stopped");
}

std::optional<std::uint16_t> LocalServer::port() const {
  std::lock_guard lock(listenerMutex_);
  if (!listener_) return std::nullopt;
  return listener_->port();
}

std::size_t LocalServer::openConnections() const {
  std::lock_guard lock(listenerMutex_);
  return listener_ ? listener_->openConnections() : 0;
}

void LocalServer::accept(std::shared_ptr<TcpConnection> connection) {
  auto session = std::make_shared<Session>();
  session->connection = connection;
  // Every session shares the server's one counter, which bounds the body bytes held by all
  // connections together.
  session->budget = bodyBytes_;
  // A client that does not deliver a complete request in time is let go.
  session->timeout = closeAfter(connection, options_.requestTimeout);
  armIdleTimer(session);
  readMore(std::move(session));
}

TaskHandle LocalServer::closeAfter(const std::shared_ptr<TcpConnection>& connection, double seconds) {
  // Holds the connection weakly, so a pending timer neither keeps a finished connection alive nor
  // acts on it.
  return runtime_.userInitiated->postAfter(Seconds(seconds), [weak = std::weak_ptr<TcpConnection>(connection)] {
    if (auto c = weak.lock()) c->close();
  });
}

void LocalServer::armIdleTimer(const std::shared_ptr<Session>& session) {
  // Cancelling first keeps a single idle timer per session, with the new deadline counted from
  // now.
  session->idle.cancel();
  session->idle = closeAfter(session->connection, options_.idleTimeout);
}

bool LocalServer::reserveBody(Session& session, long long declared) {
  // Reservations only grow, and a smaller or equal declaration keeps what is held. For example,
  // with 10 MB reserved and 15 MB declared, 5 MB more is taken.
  const auto wanted = static_cast<std::size_t>(declared);
  if (wanted <= session.reserved) return true;
  const auto more = wanted - session.reserved;
  auto inUse = bodyBytes_->load();
  // On failure, compare_exchange_weak reloads inUse, so the limit is rechecked against the latest
  // total. With a 100 MB budget, 90 MB in use and 20 MB more wanted, the request is refused.
  do {
    if (inUse + more > options_.bodyBudget) return false;
  } while (!bodyBytes_->compare_exchange_weak(inUse, inUse + more));
  session.reserved = wanted;
  return true;
}

void LocalServer::readMore(std::shared_ptr<Session> session) {
  auto connection = session->connection;
  // The larger chunk is used once a body is reserved. The callback holds the session, which keeps
  // it and its reservation alive between reads.
  connection->read(session->reserved > 0 ? kReadChunk : kHeaderReadChunk, [weak = weak_from_this(),
                                                                           session](std::string bytes, bool peerDone) {
    auto self = weak.lock();
    if (!self) return;  // the connection goes with the server
    const bool delivered = !bytes.empty();
    // The whole buffer is reframed on every read, because frameRequest keeps no state between
    // calls.
    session->buffer += bytes;
    auto frame = frameRequest(session->buffer, peerDone);
    switch (frame.status) {
      case FrameStatus::needMore:
        // The idle limit counts from the last byte; a complete request needs
        // no new limit (its answer cancels it anyway).
        if (delivered) self->armIdleTimer(session);
        if (frame.declaredLength > 0) {
          // The header is complete: hold room for the body, or refuse it while
          // other large requests fill the budget.
          if (!self->reserveBody(*session, frame.declaredLength)) {
            self->logRefusal("busy", "a " + std::to_string(frame.declaredLength) +
                                         "-byte body while too many others are being received");
            // No further read is started, and the connection closes once the refusal has been
            // written.
            self->respond(session, shared({"429 Too Many Requests", R"({"error":"busy, try again"})"}));
            break;
          }
          // Sizes the buffer for the whole body up front, so later chunks append without repeated
          // reallocation.
          session->buffer.reserve(session->buffer.size() + static_cast<std::size_t>(frame.declaredLength));
        }
        self->readMore(session);
        break;
      case FrameStatus::drop:
        session->connection->close();
        break;
      case FrameStatus::reject:
        self->respond(session, shared(std::move(frame.rejection)));
        break;
      case FrameStatus::ready:
        // The peer address is added here because framing sees only bytes, while the refusal checks
        // and phone access need it.
        frame.request.peer = session->connection->peerAddress();
        // The received bytes are freed before the answer is built and written.
        session->buffer.clear();
        session->buffer.shrink_to_fit();
        self->respond(session, self->answer(frame.request));
        break;
    }
  });
}

LocalServer::Answer LocalServer::shared(LocalResponse response) {
  return {std::move(response.status), std::make_shared<const std::string>(std::move(response.body))};
}

// Writes the head and then the shared body, and closes the connection once the write completes.
// The captured session lives until then.
void LocalServer::respond(const std::shared_ptr<Session>& session, const Answer& answer) {
  // Both request timers are replaced by a single write deadline of the same length.
  session->idle.cancel();
  session->timeout.cancel();
  // A client that does not take its answer in time is let go as well.
  session->timeout = closeAfter(session->connection, options_.requestTimeout);
  // The body is written from where it is kept, not copied behind the head.
  session->connection->write(responseHead(answer.status, answer.body->size()), answer.body,
                             [session] { session->connection->close(); });
}

void LocalServer::logRefusal(const std::string& kind, const std::string& what) {
  const auto now = runtime_.clock->monotonic();
  std::size_t before = 0;
  {
    std::lock_guard lock(refusalMutex_);
    auto& entry = refusals_[kind];
    // Each kind prints at most one line per 60 seconds of monotonic time. Refusals at 0 s
    // (printed), 10 s and 30 s (counted), then 70 s print "and 2 more like it".
    if (entry.last && now - *entry.last < Seconds(60)) {
      ++entry.unlogged;
      return;
    }
    entry.last = now;
    before = std::exchange(entry.unlogged, 0);
  }
  // Printed after the lock is released, so the print function never runs while refusals_ is
  // locked.
  print_("HTTPServer: refused " + what +
         (before ? " (and " + std::to_string(before) + " more like it in the minute before)" : ""));
}

void LocalServer::postToMain(std::function<void(LocalServer&)> work) {
  // Held weakly, so work posted by a server destroyed before the main thread runs it is skipped.
  runtime_.main->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- State operations used by the bridge ----

void LocalServer::startTurn(const std::string& tab) { activity_.startTurn(tab, runtime_.clock->now()); }

void LocalServer::setSuppressed(const std::string& tab, bool on) {
  activity_.setSuppressed(tab, on, runtime_.clock->now());
}

void LocalServer::updatePartial(const std::string& tab, const std::optional<std::string>& text) {
  activity_.updatePartial(tab, text);
}

void LocalServer::filePermission(PermissionEntry entry) { permissions_.file(std::move(entry)); }

void LocalServer::permClearQuestions() { permissions_.clearQuestions(); }

void LocalServer::answerPermission(const std::string& id, const std::string& decision) {
  // The answer is recorded with the current wall time.
  permissions_.answer(id, decision, runtime_.clock->now());
}

}  // namespace deskwave
