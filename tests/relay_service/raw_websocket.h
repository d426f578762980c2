#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace deskwave::testing {

// A WebSocket client written by hand over a plain loopback socket, for what
// the real client will not do: connect from another loopback address, keep a
// tiny receive buffer and then stop reading altogether.
class RawWebSocket {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any 127.x.y.z; empty: the
  // default) and completes the WebSocket handshake. `receiveBuffer` > 0 shrinks
  // the socket's receive buffer first, so that a member that does not read
  // fills it quickly.
  explicit RawWebSocket(std::uint16_t port, const std::string& source = "", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!source.empty()) {
      ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return;
      }
    }
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return;
    }
    write(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!fill(deadline)) {
        close();
        return;
      }
    open_ = in_.starts_with("HTTP/1.1 101");
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~RawWebSocket() { close(); }
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  bool open() const { return open_; }

  // One masked text frame, as a client must send it.
  void sendText(const std::string& text) {
    std::string frame(1, static_cast<char>(0x81));
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else if (text.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    write(frame);
  }

  // The next text frame within `seconds`; nullopt on timeout or at the end.
  std::optional<std::string> nextText(double seconds = 5) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (true) {
      if (auto frame = takeFrame()) {
        if (frame->first == 0x1) return frame->second;
        if (frame->first == 0x8) return std::nullopt;
        continue;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True once the relay has ended the connection (within `seconds`); what
  // was still on its way is read and thrown away.
  bool closedWithin(double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (fill(deadline)) in_.clear();
    return ended_;
  }

 private:
  void write(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads what arrives before `deadline`; false at the end or on timeout.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // The opcode and payload of a whole (unmasked, unfragmented) frame at the front.
  std::optional<std::pair<int, std::string>> takeFrame() {
    if (in_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
    std::size_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      if (in_.size() < 4) return std::nullopt;
      length = (std::size_t(byte(2)) << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (in_.size() < 10) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      header = 10;
    }
    if (in_.size() < header + length) return std::nullopt;
    std::pair<int, std::string> frame{byte(0) & 0x0f, in_.substr(header, length)};
    in_.erase(0, header + length);
    return frame;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  bool open_ = false;
  bool ended_ = false;
  std::string in_;
};

}  // namespace deskwave::testing
