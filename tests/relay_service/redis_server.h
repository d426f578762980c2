#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "redis_connection.h"
#include "support/child_process.h"

namespace deskwave::testing {

// A real redis-server on a loopback port, without persistence, working in
// `folder`. Killed (SIGKILL, after SIGCONT) when stopped or destroyed.
class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~RedisServer() { kill(); }

  // Starts on `port`, or on a free port when 0 (another is tried when the
  // chosen one is taken meanwhile). `extra` are further redis-server options;
  // with `tls` the port speaks TLS only. False when it did not start.
  bool start(std::uint16_t port = 0, const std::vector<std::string>& extra = {}, bool tls = false);
  void kill();
  void pause();   // SIGSTOP: connections are accepted by the kernel and never answered
  void resume();  // SIGCONT
  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// A loopback listener that accepts connections, keeps them open and never
// answers: a server that has stopped working without closing anything.
class SilentListener {
 public:
  explicit SilentListener(boost::asio::io_context& io);
  std::uint16_t port() const { return listener_.local_endpoint().port(); }
  std::size_t accepted() const { return accepted_.size(); }
  // Stops listening (what it accepted stays open).
  void close() { listener_.close(); }

 private:
  void accept();
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor listener_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> accepted_;
};

// Runs `io` until `done` holds; false after `seconds` without.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, double seconds = 10);

// Short delays so that tests see reconnects and time-outs quickly.
inline relay::RedisOptions quickRedisOptions() {
  relay::RedisOptions options;
  options.connectTimeout = std::chrono::milliseconds(500);
  options.pingInterval = std::chrono::milliseconds(100);
  options.replyTimeout = std::chrono::milliseconds(500);
  options.minRetry = std::chrono::milliseconds(20);
  options.maxRetry = std::chrono::milliseconds(200);
  return options;
}

}  // namespace deskwave::testing
