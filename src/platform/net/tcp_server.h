#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace deskwave {

// One accepted TCP connection. Handlers of one connection run one after the
// other on the server's pool; different connections run in parallel.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Reads at least one and at most `maxBytes` bytes. `peerDone` is true when the
  // peer finished sending or the read failed; `bytes` may then be empty.
  virtual void read(std::size_t maxBytes, std::function<void(std::string bytes, bool peerDone)> handler) = 0;
  // Writes all of `bytes`, then calls `done` (also when the write failed).
  virtual void write(std::string bytes, std::function<void()> done) = 0;
  // Writes `head` and then `body`, which the caller may share with other
  // writes (it is not copied), then calls `done`.
  virtual void write(std::string head, std::shared_ptr<const std::string> body, std::function<void()> done) {
    if (body) head += *body;
    write(std::move(head), std::move(done));
  }
  // Closes the connection; safe from any thread, more than once.
  virtual void close() = 0;
  // The client's IP address as text (an IPv4-mapped IPv6 address as IPv4).
  virtual const std::string& peerAddress() const = 0;
};

// A listening TCP socket on all local interfaces (IPv6 and IPv4 where possible).
//
// Slots are kept for clients that make progress. With `maxConnections` open, a
// new client takes the slot of the connection idle the longest (no byte read or
// written for at least `evictionGrace` seconds); only when every connection is
// busy do further clients wait in the kernel's backlog. A client address other
// than loopback holds at most `maxPerSource` connections: past that its own
// connection idle the longest is closed. A failing accept (out of descriptors)
// is retried after a growing pause instead of at once.
class TcpServer {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0 picks a free port
    std::size_t maxConnections = 256;
    bool loopbackOnly = false;
    std::size_t maxPerSource = 32;
    bool limitLoopbackPerSource = false;  // loopback clients are this computer's own programs
    double evictionGrace = 0.25;
    std::function<void(const std::string&)> log;  // one line per episode of trouble
  };
  using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

  // Null with `error` set when the socket cannot be created or bound.
  static std::shared_ptr<TcpServer> listen(boost::asio::thread_pool& pool, Options options,
                                           ConnectionHandler onConnection, std::string& error);
  virtual ~TcpServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::size_t openConnections() const = 0;
  virtual void stop() = 0;
};

}  // namespace deskwave
