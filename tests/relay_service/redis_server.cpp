/*
 * Provides the test helpers declared in redis_server.h. RedisServer runs redis-server as a child
 * process, treats it as started once it logs that it accepts connections, and pauses, resumes or
 * kills it with signals. runUntil drives an io_context in short steps until a condition holds or a
 * deadline passes, and SilentListener accepts loopback connections and keeps them open without
 * ever reading.
 */
#include "redis_server.h"

#include <unistd.h>

#include <chrono>

#include "support/raw_http.h"

namespace deskwave::testing {

// Makes up to 5 attempts; with port 0 each attempt asks for a fresh free port, while a fixed port
// is tried again as it is.
bool RedisServer::start(std::uint16_t port, const std::vector<std::string>& extra, bool tls) {
  // Any server already running is killed first, so calling start again replaces it.
  kill();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto chosen = port != 0 ? port : freeLoopbackPort();
    // An empty --save and "--appendonly no" turn off persistence, so nothing from an earlier run
    // is loaded from folder_.
    std::vector<std::string> argv{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--save",        "",
                                  "--appendonly",          "no",     "--dir",     folder_.string()};
    if (tls) argv.insert(argv.end(), {"--port", "0", "--tls-port", std::to_string(chosen)});
    else argv.insert(argv.end(), {"--port", std::to_string(chosen)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // Reads output lines until the ready message appears; if no line comes, the loop ends and the
    // attempt counts as failed.
    while (const auto line = process_->nextLine(10)) {
      if (line->find("Ready to accept connections") != std::string::npos) {
        port_ = chosen;
        return true;
      }
    }
    kill();  // it ended or hung: most likely the port was taken
  }
  return false;
}

void RedisServer::kill() {
  if (!process_) return;
  if (process_->pid() > 0) ::kill(process_->pid(), SIGCONT);
  process_->stop(SIGKILL);
  process_.reset();
}

void RedisServer::pause() {
  if (process_ && process_->pid() > 0) ::kill(process_->pid(), SIGSTOP);
}

void RedisServer::resume() {
  if (process_ && process_->pid() > 0) ::kill(process_->pid(), SIGCONT);
}

// done is checked before each step, so a condition that already holds returns true without running
// io at all.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // io stops once it runs out of work, and a stopped io_context returns from run_one_for at
    // once, so it is restarted before each step.
    if (io.stopped()) io.restart();
    // Each step waits at most 20 ms, so the deadline is checked again about that often even when
    // nothing happens.
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

SilentListener::SilentListener(boost::asio::io_context& io)
    : io_(io), listener_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  accept();
}

void SilentListener::accept() {
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
  listener_.async_accept(*socket, [this, socket](boost::system::error_code ec) {
    if (ec) return;
    // Keeping the socket is what holds the connection open; the accept chain ends on the first
    // error, such as after close().
    accepted_.push_back(socket);
    accept();
  });
}

}  // namespace deskwave::testing
