#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace deskwave {

// A private request channel on a Unix stream socket: each connection carries
// one request line and gets one answer line, then is closed. Only processes of
// this user are served: the socket is 0600 in a folder closed to others, and
// each client's uid (SO_PEERCRED) is checked. A socket file left by a process
// that is gone is replaced; the file is removed when the server stops.
class UnixSocketServer {
 public:
  // Sends the answer (its line end is added) and closes the connection; safe
  // from any thread, effective once.
  using Reply = std::function<void(std::string answer)>;
  // Called on the server's pool with the request line, without its line end.
  using Handler = std::function<void(std::string request, Reply reply)>;

  struct Options {
    std::size_t maxRequestBytes = 64 * 1024;
    // A connection that has not been answered after this long is closed.
    double connectionTimeout = 10.0;
  };

  // Null with `error` set when the folder cannot be made private, another
  // process already answers at `path`, or the socket cannot be bound.
  static std::shared_ptr<UnixSocketServer> listen(boost::asio::thread_pool& pool, const std::filesystem::path& path,
                                                  Handler handler, std::string& error, Options options);
  static std::shared_ptr<UnixSocketServer> listen(boost::asio::thread_pool& pool, const std::filesystem::path& path,
                                                  Handler handler, std::string& error) {
    return listen(pool, path, std::move(handler), error, Options{});
  }

  // Stops listening and removes the socket file (when it is still this
  // server's), also after the pool has stopped.
  virtual ~UnixSocketServer() = default;
  virtual const std::filesystem::path& path() const = 0;
  // The same as destruction, earlier; safe more than once.
  virtual void stop() = 0;
};

}  // namespace deskwave
