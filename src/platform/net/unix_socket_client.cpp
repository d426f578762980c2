/*
 * Sends one request line over a Unix stream socket and waits for one answer line, on a private
 * io_context run on the calling thread. A timer races the connect, write and read chain. Whichever
 * finishes first closes the socket, and each chain handler checks timedOut first, so a late
 * completion cannot overwrite the result. After io.run returns, a timeout replaces whatever the
 * chain recorded.
 */
#include "platform/net/unix_socket_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace deskwave {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

UnixSocketAnswer askUnixSocket(const std::filesystem::path& path, const std::string& request,
                               std::chrono::milliseconds timeout, std::size_t maxAnswerBytes) {
  using Outcome = UnixSocketAnswer::Outcome;
  UnixSocketAnswer answer;
  // sun_path is a fixed array that also needs room for the terminating zero, so a path exactly its
  // size is already too long.
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
    answer.error = "the socket path " + path.string() + " is too long";
    return answer;
  }
  asio::io_context io;
  local::socket socket(io);
  asio::steady_timer timer(io, timeout);
  // An answer that fills maxAnswerBytes before a newline makes async_read_until fail, which is
  // reported as failed with "no answer".
  asio::streambuf buffer(maxAnswerBytes);
  const std::string message = request + "\n";
  bool timedOut = false;
  // Cancelling the timer and closing the socket leaves no pending work, so io.run returns.
  auto finish = [&](Outcome outcome, std::string error) {
    answer.outcome = outcome;
    answer.error = std::move(error);
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  };

  timer.async_wait([&](const boost::system::error_code& ec) {
    // ec is set when finish cancelled the wait, and then the chain has already settled.
    if (ec) return;
    timedOut = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  socket.async_connect(local::endpoint(path.string()), [&](const boost::system::error_code& ec) {
    if (timedOut) return;
    // A missing socket file or a refused connection means no server is there, which is not an
    // error, so error stays empty.
    if (ec == boost::system::errc::no_such_file_or_directory || ec == asio::error::connection_refused)
      return finish(Outcome::nobody, {});
    if (ec) return finish(Outcome::failed, "cannot connect to " + path.string() + ": " + ec.message());
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // A server run by any other user, or one whose credentials cannot be read, is refused before
    // the request is sent.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::geteuid())
      return finish(Outcome::failed, "the process at " + path.string() + " is not this user's");
    asio::async_write(socket, asio::buffer(message), [&](const boost::system::error_code& sent, std::size_t) {
      if (timedOut) return;
      if (sent) return finish(Outcome::failed, "cannot send the request: " + sent.message());
      asio::async_read_until(socket, buffer, '\n', [&](const boost::system::error_code& read, std::size_t length) {
        if (timedOut) return;
        if (read) return finish(Outcome::failed, "no answer: " + read.message());
        // length counts through the newline, so length - 1 drops it: "ok\n" gives length 3 and
        // line "ok".
        answer.line.assign(asio::buffers_begin(buffer.data()),
                           asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length - 1));
        finish(Outcome::answered, {});
      });
    });
  });
  io.run();
  if (timedOut) {
    answer = {};
    answer.outcome = Outcome::timedOut;
    answer.error = "no answer within " + std::to_string(timeout.count()) + " ms";
  }
  return answer;
}

}  // namespace deskwave
