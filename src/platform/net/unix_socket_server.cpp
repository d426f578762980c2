/*
 * Runs a Unix stream socket server on a Boost thread pool for one-line request and answer
 * exchanges with processes of the same user. listen makes the folder private, removes a socket
 * file no process answers at, binds and chmods the socket, records its device and inode, and
 * starts the accept loop. Each accepted client gets a strand of its own and, after a uid check, a
 * Connection that reads one line, passes it to the shared handler and writes the reply. stop
 * closes the acceptor and unlinks the file only while it is still the one this server bound.
 */
#include "platform/net/unix_socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>

namespace deskwave {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Strand = asio::strand<asio::thread_pool::executor_type>;

// Makes `folder` exist as this user's own and closed to everyone else.
bool makePrivateFolder(const std::filesystem::path& folder, std::string& error) {
  // The error is not checked here: the lstat below decides whether a usable folder exists, whether
  // it was created now or before.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat info {};
  // lstat does not follow links, so a symlink standing in place of the folder fails S_ISDIR and is
  // refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "cannot create the folder " + folder.string();
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = "the folder " + folder.string() + " belongs to another user";
    return false;
  }
  // chmod runs only when group or other bits are set. 0755 & 077 is 055, so that folder becomes
  // 0700, while a folder already at 0700 is left as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    error = "cannot close the folder " + folder.string() + " to other users";
    return false;
  }
  return true;
}

// Removes a socket file at `path` that no process listens on any more. False
// with `error` set when a process still answers there or the file is no socket.
bool clearStaleSocket(const std::filesystem::path& path, std::string& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return true;  // nothing there
  if (!S_ISSOCK(info.st_mode)) {
    error = path.string() + " exists and is not a socket";
    return false;
  }
  asio::io_context io;
  local::socket probe(io);
  boost::system::error_code ec;
  // A successful connect means a live server owns the path, so its file is left alone.
  probe.connect(local::endpoint(path.string()), ec);
  if (!ec) {
    error = "another process already answers at " + path.string();
    return false;
  }
  // Only a refused connection, or a file that vanished meanwhile, proves there is no listener. Any
  // other error leaves the file in place.
  if (ec != asio::error::connection_refused && ec != boost::system::errc::no_such_file_or_directory) {
    error = "cannot tell whether a process answers at " + path.string() + ": " + ec.message();
    return false;
  }
  ::unlink(path.c_str());
  return true;
}

// The uid of the process at the other end of `socket`; nullopt when the system does not say.
std::optional<uid_t> peerUid(local::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

class AsioUnixSocketServer;

// One client: reads its request line, hands it to the handler, writes the
// answer and closes. Everything touching the socket runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(local::socket socket, Strand strand, std::shared_ptr<UnixSocketServer::Handler> handler,
             UnixSocketServer::Options options)
      : socket_(std::move(socket)), strand_(std::move(strand)), timer_(strand_), handler_(std::move(handler)),
        options_(options), buffer_(options.maxRequestBytes) {}

  // The timer's pending wait holds a strong reference, so the connection stays alive while the
  // handler works, until close cancels the wait or the timeout elapses. For example,
  // connectionTimeout 2.5 becomes 2.5 s on the steady clock.
  void start() {
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.connectionTimeout)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    asio::async_read_until(socket_, buffer_, '\n',
                           asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                    std::size_t length) {
                             self->requestRead(ec, length);
                           }));
  }

 private:
  void requestRead(const boost::system::error_code& ec, std::size_t length) {
    if (ec) {  // the client left, the request was too long, or the time ran out
      close();
      return;
    }
    // length covers the request through its newline. A trailing carriage return is then dropped
    // too, so "ping\r\n" becomes "ping".
    std::string line(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length - 1));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The flag is shared by every copy of the Reply, so only the first call of any copy sends.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    UnixSocketServer::Reply reply = [weak = weak_from_this(), replied](std::string answer) {
      if (replied->exchange(true)) return;
      // The reply holds only a weak reference: once the connection has been closed and released,
      // for example by the timeout, a late reply is dropped.
      if (auto self = weak.lock()) self->send(std::move(answer));
    };
    (*handler_)(std::move(line), std::move(reply));
  }

  // Callable from any thread: the write is posted to the strand, and the shared string keeps the
  // bytes alive until the write completes. The connection is closed after the write whether it
  // succeeded or not.
  void send(std::string answer) {
    auto data = std::make_shared<std::string>(std::move(answer) + "\n");
    asio::post(strand_, [self = shared_from_this(), data] {
      asio::async_write(self->socket_, asio::buffer(*data),
                        asio::bind_executor(self->strand_, [self, data](const boost::system::error_code&, std::size_t) {
                          self->close();
                        }));
    });
  }

  // Cancelling the timer releases the reference its wait held, and closing the socket aborts any
  // pending read.
  void close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(local::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  local::socket socket_;
  Strand strand_;
  asio::steady_timer timer_;
  std::shared_ptr<UnixSocketServer::Handler> handler_;
  UnixSocketServer::Options options_;
  asio::streambuf buffer_;
};

class AsioUnixSocketServer final : public UnixSocketServer, public std::enable_shared_from_this<AsioUnixSocketServer> {
 public:
  AsioUnixSocketServer(asio::thread_pool& pool, std::filesystem::path path, Handler handler, Options options)
      : pool_(pool), acceptor_(pool.get_executor()), path_(std::move(path)),
        handler_(std::make_shared<Handler>(std::move(handler))), options_(options), retry_(pool.get_executor()) {}

  ~AsioUnixSocketServer() override { stop(); }

  // The socket file is chmodded to 0600 and then stat'ed to record its device and inode, which
  // stop compares before unlinking.
  bool open(std::string& error) {
    boost::system::error_code ec;
    acceptor_.open(local(), ec);
    if (!ec) acceptor_.bind(local::endpoint(path_.string()), ec);
    if (ec) {
      error = "cannot bind " + path_.string() + ": " + ec.message();
      return false;
    }
    struct stat info {};
    if (::chmod(path_.c_str(), 0600) != 0 || ::stat(path_.c_str(), &info) != 0) {
      error = "cannot make " + path_.string() + " private";
      // bound_ is not set yet, so the file is removed here directly rather than through stop.
      acceptor_.close(ec);
      ::unlink(path_.c_str());
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      bound_ = {info.st_dev, info.st_ino};
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot listen on " + path_.string() + ": " + ec.message();
      // bound_ is already set, so stop both closes the acceptor and removes the file.
      stop();
      return false;
    }
    return true;
  }

  void acceptNext() {
    std::lock_guard lock(acceptorMutex_);
    acceptLocked();
  }

  const std::filesystem::path& path() const override { return path_; }

  // Swapping bound_ out makes only the first call unlink, because later calls find nullopt.
  void stop() override {
    std::optional<std::pair<dev_t, ino_t>> bound;
    {
      std::lock_guard lock(mutex_);
      bound.swap(bound_);
    }
    {
      std::lock_guard lock(acceptorMutex_);
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    }
    // Removed only while it is still the file this server bound: a newer
    // process may have replaced it since.
    struct stat info {};
    if (bound && ::lstat(path_.c_str(), &info) == 0 && info.st_dev == bound->first && info.st_ino == bound->second)
      ::unlink(path_.c_str());
  }

 private:
  // Every call into the acceptor and the retry timer is made under
  // `acceptorMutex_`, so that `stop` needs no running pool.
  void acceptLocked() {
    // stop may have closed the acceptor, and then no further accept is started.
    if (!acceptor_.is_open()) return;
    // Each connection runs on a strand of its own.
    auto strand = asio::make_strand(pool_.get_executor());
    acceptor_.async_accept(strand, [weak = weak_from_this(), strand](const boost::system::error_code& ec,
                                                                     local::socket socket) {
      auto self = weak.lock();
      // operation_aborted comes from stop closing the acceptor, which ends the loop. A server
      // already destroyed also ends it.
      if (!self || ec == asio::error::operation_aborted) return;
      // serve runs before the lock is taken, so the uid check and the connection setup do not hold
      // acceptorMutex_.
      if (!ec) self->serve(std::move(socket), strand);
      std::lock_guard lock(self->acceptorMutex_);
      if (!ec) return self->acceptLocked();
      // Out of descriptors, say: tried again a moment later rather than at once.
      self->retry_.expires_after(std::chrono::seconds(1));
      self->retry_.async_wait([weak](const boost::system::error_code& waited) {
        if (auto again = weak.lock(); again && !waited) again->acceptNext();
      });
    });
  }

  // A client whose uid cannot be read, or differs from this process's effective uid, is closed
  // without anything being read.
  void serve(local::socket socket, Strand strand) {
    const auto uid = peerUid(socket);
    if (!uid || *uid != ::geteuid()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    std::make_shared<Connection>(std::move(socket), std::move(strand), handler_, options_)->start();
  }

  asio::thread_pool& pool_;
  std::mutex acceptorMutex_;
  local::acceptor acceptor_;
  std::filesystem::path path_;
  std::shared_ptr<Handler> handler_;
  Options options_;
  asio::steady_timer retry_;
  std::mutex mutex_;
  std::optional<std::pair<dev_t, ino_t>> bound_;  // the socket file's identity while it is ours
};

}  // namespace

// acceptNext is called only after make_shared, because acceptLocked uses weak_from_this, which is
// empty inside the constructor.
std::shared_ptr<UnixSocketServer> UnixSocketServer::listen(asio::thread_pool& pool, const std::filesystem::path& path,
                                                           Handler handler, std::string& error, Options options) {
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    error = "the socket path " + path.string() + " is too long";
    return nullptr;
  }
  // The folder must exist and be private before the stale socket is checked and the new one is
  // bound inside it.
  if (!makePrivateFolder(path.parent_path(), error) || !clearStaleSocket(path, error)) return nullptr;
  auto server = std::make_shared<AsioUnixSocketServer>(pool, path, std::move(handler), options);
  if (!server->open(error)) return nullptr;
  server->acceptNext();
  return server;
}

}  // namespace deskwave
