#include "platform/net/tcp_server.h"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/net/accept_backoff.h"

namespace deskwave {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class AsioTcpServer;

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class AsioTcpConnection final : public TcpConnection, public std::enable_shared_from_this<AsioTcpConnection> {
 public:
  AsioTcpConnection(tcp::socket socket, std::shared_ptr<AsioTcpServer> server);
  ~AsioTcpConnection() override;

  void read(std::size_t maxBytes, std::function<void(std::string, bool)> handler) override {
    auto buffer = std::make_shared<std::string>(std::max<std::size_t>(maxBytes, 1), '\0');
    asio::post(strand_, [self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
      self->socket_.async_read_some(asio::buffer(*buffer),
                                    asio::bind_executor(self->strand_,
                                                        [self, buffer, handler = std::move(handler)](
                                                            const boost::system::error_code& ec, std::size_t n) {
                                                          if (n > 0) self->touch();
                                                          buffer->resize(n);
                                                          handler(std::move(*buffer), static_cast<bool>(ec));
                                                        }));
    });
  }

  void write(std::string bytes, std::function<void()> done) override {
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(strand_, [self = shared_from_this(), data, done = std::move(done)]() mutable {
      asio::async_write(self->socket_, asio::buffer(*data),
                        asio::bind_executor(self->strand_, [self, data, done = std::move(done)](
                                                               const boost::system::error_code&, std::size_t) {
                          self->touch();
                          if (done) done();
                        }));
    });
  }

  void write(std::string head, std::shared_ptr<const std::string> body, std::function<void()> done) override {
    auto data = std::make_shared<std::string>(std::move(head));
    asio::post(strand_, [self = shared_from_this(), data, body = std::move(body), done = std::move(done)]() mutable {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(*data), body ? asio::buffer(*body) : asio::const_buffer()};
      asio::async_write(self->socket_, buffers,
                        asio::bind_executor(self->strand_, [self, data, body, done = std::move(done)](
                                                               const boost::system::error_code&, std::size_t) {
                          self->touch();
                          if (done) done();
                        }));
    });
  }

  const std::string& peerAddress() const override { return peer_; }
  bool loopback() const { return loopback_; }

  void close() override {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  bool closing() const { return closing_.load(); }
  // Nanoseconds of steady time since the last byte moved (or the accept).
  std::int64_t idleFor(std::int64_t now) const { return now - lastActivity_.load(); }

 private:
  void touch() { lastActivity_.store(steadyNanos()); }

  asio::any_io_executor strand_;  // the socket's own strand
  tcp::socket socket_;
  std::string peer_;
  bool loopback_ = false;
  std::atomic<std::int64_t> lastActivity_{steadyNanos()};
  std::atomic<bool> closing_{false};
  std::shared_ptr<AsioTcpServer> server_;
};

class AsioTcpServer final : public TcpServer, public std::enable_shared_from_this<AsioTcpServer> {
 public:
  AsioTcpServer(asio::thread_pool& pool, Options options, ConnectionHandler onConnection)
      : pool_(pool), strand_(asio::make_strand(pool)), acceptor_(strand_), retry_(strand_), options_(options),
        onConnection_(std::move(onConnection)) {}

  bool open(std::string& error) {
    boost::system::error_code ec;
    if (options_.loopbackOnly) {
      bind(tcp::endpoint(asio::ip::address_v4::loopback(), options_.port), false, ec);
    } else {
      // All interfaces, IPv6 and IPv4 on one socket; IPv4 alone where IPv6 is off.
      acceptor_.open(tcp::v6(), ec);
      const bool haveV6 = !ec;
      acceptor_.close(ec);
      bind(haveV6 ? tcp::endpoint(asio::ip::address_v6::any(), options_.port)
                  : tcp::endpoint(asio::ip::address_v4::any(), options_.port),
           haveV6, ec);
    }
    if (ec) {
      error = ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return true;
  }

  void startAccepting() {
    asio::post(strand_, [self = shared_from_this()] { self->acceptNext(); });
  }

  std::uint16_t port() const override { return port_; }
  std::size_t openConnections() const override {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

  void connectionOpened(const std::shared_ptr<AsioTcpConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_[connection.get()] = connection;
  }

  // Called when a connection object goes away: accepting resumes below the limit.
  void connectionClosed(AsioTcpConnection* connection) {
    {
      std::lock_guard lock(mutex_);
      connections_.erase(connection);
    }
    asio::post(strand_, [self = shared_from_this()] {
      if (self->waitingForRoom_) {
        self->waitingForRoom_ = false;
        self->acceptNext();
      }
    });
  }

 private:
  bool bind(const tcp::endpoint& endpoint, bool dualStack, boost::system::error_code& ec) {
    acceptor_.close(ec);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return false;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  }

  // The open connections not already being closed, and the one idle the longest
  // among those `match` accepts and idle at least `grace` nanoseconds.
  template <class Match>
  std::pair<std::size_t, std::shared_ptr<AsioTcpConnection>> survey(Match match, std::int64_t grace) const {
    std::vector<std::weak_ptr<AsioTcpConnection>> all;
    {
      // Copied out: the last reference to a connection may be dropped here, and
      // its destructor takes the lock.
      std::lock_guard lock(mutex_);
      all.reserve(connections_.size());
      for (const auto& entry : connections_) all.push_back(entry.second);
    }
    const auto now = steadyNanos();
    std::size_t live = 0;
    std::shared_ptr<AsioTcpConnection> idlest;
    std::int64_t longest = -1;
    for (const auto& weak : all) {
      auto connection = weak.lock();
      if (!connection || connection->closing() || !match(*connection)) continue;
      ++live;
      const auto idle = connection->idleFor(now);
      if (idle >= grace && idle > longest) {
        longest = idle;
        idlest = std::move(connection);
      }
    }
    return {live, idlest};
  }

  std::int64_t graceNanos() const { return static_cast<std::int64_t>(options_.evictionGrace * 1e9); }

  // True when a new client can be taken now, closing the connection idle the
  // longest when every slot is taken.
  bool makeRoom() {
    {
      // Far below the limit (the usual case) nothing needs looking at.
      std::lock_guard lock(mutex_);
      if (connections_.size() < options_.maxConnections) return true;
    }
    auto [live, idlest] = survey([](const AsioTcpConnection&) { return true; }, graceNanos());
    if (live < options_.maxConnections) return true;
    if (!idlest) return false;
    idlest->close();
    return true;
  }

  // Keeps one client address within its share of the slots.
  void limitSource(const std::shared_ptr<AsioTcpConnection>& newcomer) {
    if (newcomer->loopback() && !options_.limitLoopbackPerSource) return;
    const auto& peer = newcomer->peerAddress();
    auto [live, idlest] =
        survey([&](const AsioTcpConnection& c) { return &c != newcomer.get() && c.peerAddress() == peer; }, 0);
    if (live >= options_.maxPerSource && idlest) idlest->close();
  }

  void acceptNext() {
    if (stopped_) return;
    if (!makeRoom()) {
      // Every slot is busy: look again once a connection closes or may have gone idle.
      waitingForRoom_ = true;
      retry_.expires_after(std::chrono::nanoseconds(graceNanos()));
      retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || !self->waitingForRoom_) return;
        self->waitingForRoom_ = false;
        self->acceptNext();
      });
      return;
    }
    acceptor_.async_accept(asio::make_strand(pool_),
                           [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                             if (self->stopped_) return;
                             if (ec) {
                               self->backOff(ec);
                               return;
                             }
                             self->acceptBackoff_.succeeded();
                             auto connection = std::make_shared<AsioTcpConnection>(std::move(socket), self);
                             self->connectionOpened(connection);
                             self->limitSource(connection);
                             if (self->onConnection_) self->onConnection_(connection);
                             self->acceptNext();
                           });
  }

  // A failed accept (most often: out of file descriptors) is retried after a
  // pause that doubles up to a second, so it cannot spin.
  void backOff(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    const auto step = acceptBackoff_.failed();
    if (step.startsEpisode && options_.log) options_.log("accept failed: " + ec.message() + "; retrying with a pause");
    retry_.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(step.pause));
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code& waitError) {
      if (!waitError) self->acceptNext();
    });
  }

  asio::thread_pool& pool_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;  // strand only
  Options options_;
  ConnectionHandler onConnection_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::unordered_map<AsioTcpConnection*, std::weak_ptr<AsioTcpConnection>> connections_;
  AcceptBackoff acceptBackoff_{Seconds(0.05)};  // strand only
  bool waitingForRoom_ = false;                 // strand only
  bool stopped_ = false;                        // strand only
};

AsioTcpConnection::AsioTcpConnection(tcp::socket socket, std::shared_ptr<AsioTcpServer> server)
    : strand_(socket.get_executor()), socket_(std::move(socket)), server_(std::move(server)) {
  boost::system::error_code ec;
  auto address = socket_.remote_endpoint(ec).address();
  if (ec) return;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  peer_ = address.to_string();
  loopback_ = address.is_loopback();
}

AsioTcpConnection::~AsioTcpConnection() {
  if (server_) server_->connectionClosed(this);
}

}  // namespace

std::shared_ptr<TcpServer> TcpServer::listen(asio::thread_pool& pool, Options options, ConnectionHandler onConnection,
                                             std::string& error) {
  auto server = std::make_shared<AsioTcpServer>(pool, options, std::move(onConnection));
  if (!server->open(error)) return nullptr;
  server->startAccepting();
  return server;
}

}  // namespace deskwave
