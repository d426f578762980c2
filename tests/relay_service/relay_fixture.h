/*
 * Fixture that runs a RelayService on a loopback ephemeral port with its own io_context on a
 * background thread, collecting the relay's log lines under a mutex. Test peers connect through a
 * separate client runtime and join rooms through member(); TearDown destroys the service on the
 * relay thread before stopping it.
 */
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/asio_runtime.h"
#include "relay/test_peer.h"
#include "relay_service.h"

namespace deskwave::testing {

// The relay on an ephemeral loopback port, on its own thread.
class RelayServiceTest : public ::testing::Test {
 protected:
  // The service is built before the thread starts, so url and port are set before any test code
  // connects; the scheme is wss only when the options carry TLS settings.
  void startRelay(relay::Limits limits = {}, relay::WebOptions web = {}, relay::ServiceOptions options = {}) {
    const bool tls = options.tls.has_value();
    service = std::make_unique<relay::RelayService>(
        io, "127.0.0.1", 0, limits, relay::Classifier::builtIn(),
        [this](const std::string& line) {
          // The log callback runs on the relay thread while tests read logLines from theirs, so
          // both sides take logMutex.
          std::lock_guard lock(logMutex);
          logLines.push_back(line);
        },
        std::move(web), std::move(options));
    url = (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(service->port());
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (thread.joinable()) {
      // Destroying the service in a handler on the relay thread keeps it from being torn down
      // while its own handlers may still run there; io.stop then lets run() return so join
      // completes.
      boost::asio::post(io, [this] {
        service.reset();
        io.stop();
      });
      thread.join();
    }
  }
  // Only sends the join; the caller reads the relay's answer itself.
  std::unique_ptr<TestPeer> member(const std::string& room) {
    auto peer = std::make_unique<TestPeer>(*client, url);
    EXPECT_TRUE(peer->send(R"({"type":"join","roomId":")" + room + "\"}"));
    return peer;
  }
  bool logged(const std::string& part) { return timesLogged(part) > 0; }
  // Counts lines containing part anywhere, so one line that matches counts once.
  std::size_t timesLogged(const std::string& part) {
    std::lock_guard lock(logMutex);
    return std::count_if(logLines.begin(), logLines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  boost::asio::io_context io;
  std::unique_ptr<relay::RelayService> service;
  std::thread thread;
  std::string url;
  // Declared before client so the pool exists when the client is made and outlives it during
  // destruction.
  AsioRuntime clientRuntime{1};
  std::shared_ptr<WebSocketClient> client = makeBeastWebSocketClient(clientRuntime.pool());
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

}  // namespace deskwave::testing
