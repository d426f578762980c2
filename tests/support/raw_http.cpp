/*
 * Blocking loopback TCP helpers for tests that speak HTTP by hand. A RawConnection owns one
 * socket: its constructor either connects it or leaves `fd_` at -1, and each later method then
 * does nothing, returns empty or returns false. exchange chains construction, send and readAll for
 * a single request. parseResponse splits the raw reply, and post and get build the request text.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace deskwave::testing {

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back; any failure
// yields 0.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A bad `source` address or a failed bind closes the socket and returns before connecting, so
// connected() is false. The source port stays 0, so the kernel picks it.
RawConnection::RawConnection(std::uint16_t port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a peer-closed socket return an error instead of raising
    // SIGPIPE, which would end the test process.
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed or zero-length send stops quietly and leaves the rest unsent.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string RawConnection::readAll() {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms poll lets the loop check the deadline even while the server stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 means the peer closed and a negative value is an error; both end the read with what came
    // so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawConnection::closedWithin(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[4096];
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Data that arrives is discarded, and only end of stream or an error counts as closed.
    if (n <= 0) return true;
  }
  return false;
}

std::string exchange(std::uint16_t port, const std::string& request) {
  RawConnection c(port);
  c.send(request);
  return c.readAll();
}

ParsedResponse parseResponse(const std::string& raw) {
  ParsedResponse r;
  // With no blank line, `end` is npos, the whole input becomes the head and the body stays empty.
  const auto end = raw.find("\r\n\r\n");
  const auto head = raw.substr(0, end);
  std::size_t start = 0;
  bool first = true;
  // For the head "HTTP/1.1 200 OK\r\nA: b", the status line ends at 15, start becomes 17, "A: b"
  // runs to 22, then start 24 ends the loop. An empty head gives an empty status line.
  while (start <= head.size()) {
    auto eol = head.find("\r\n", start);
    if (eol == std::string::npos) eol = head.size();
    const auto line = head.substr(start, eol - start);
    if (first) r.statusLine = line;
    else r.headers.push_back(line);
    first = false;
    start = eol + 2;
  }
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

}  // namespace deskwave::testing
