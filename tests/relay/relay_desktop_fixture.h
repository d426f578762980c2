/*
 * Runs a deskwave-relay child on loopback and connects the desktop relay client to one room of it
 * before each test, tearing both down afterwards. SetUp starts the relay, then the asio main loop
 * on its own thread, then builds the client and links it to the outbox (pending replies, acks) and
 * to the prompt list. Work on the client goes through onMain, which blocks the test thread until
 * the main loop has run it. Prompts arrive on runtime threads and are read by tests under `mutex`.
 */
#pragma once

// A real deskwave-relay process on loopback (DESKWAVE_RELAY_BINARY) with the
// desktop's real relay client in a room of it, an outbox behind the client and
// the prompts it received: the desktop side for tests of phone-side peers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "delivery/response_outbox.h"
#include "platform/crypto/crypto.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/asio_runtime.h"
#include "relay/websocket_relay_client.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace deskwave::testing {

class RelayDesktopFixture : public ::testing::Test {
 protected:
  // Both `room` and `key` are derived from this one constant, so test peers using it join the same
  // room and can open its sealed messages.
  static constexpr const char* kSecret = "3f1c0de2-5b7a-4c1e-9d3b-8a6f2e4d1c00";

  // A deskwave-relay child process on `port` (0: any free one), with
  // `relayArguments` besides.
  std::unique_ptr<ListeningProcess> startRelay(std::uint16_t port = 0) {
    std::vector<std::string> argv{DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:" + std::to_string(port)};
    // Extra arguments come after the listen address; they must be set before SetUp, which is why
    // derived fixtures fill them in their constructor.
    argv.insert(argv.end(), relayArguments.begin(), relayArguments.end());
    return std::make_unique<ListeningProcess>(argv);
  }

  void SetUp() override {
    relay = startRelay();
    // A port of 0 here means the child never reported a listening port.
    ASSERT_NE(relay->port(), 0) << "deskwave-relay did not start";
    url = "ws://127.0.0.1:" + std::to_string(relay->port());
    loop = std::thread([this] { asio.runMainLoop(); });
    const auto& rt = asio.runtime();
    log = DebugLog::create(home.paths().debugLogFile(), rt.main, rt.clock, [](std::string_view) {});
    RelayTiming fast{1.0, 4.0, 0.5, 0.3, 0.3};
    desktop = WebSocketRelayClient::create(rt, makeBeastWebSocketClient(asio.pool()), url, log, fast,
                                           [](const std::string&) {});
    // The client pulls unacknowledged replies from the outbox, and each ack it receives removes
    // that id.
    desktop->pendingProvider = [this] { return outbox.pending(); };
    desktop->onAck = [this](const std::string& id) { outbox.ack({id}); };
    desktop->onMessage = [this](const std::string& target, const std::string& text) {
      // This callback runs on a runtime thread while tests read through receivedPrompts, so both
      // sides take the lock.
      std::lock_guard lock(mutex);
      prompts.emplace_back(target, text);
    };
    onMain([this] { desktop->start(room, key); });
  }

  void TearDown() override {
    // The client is dropped on the main thread while the loop still runs; after asio.stop a posted
    // task would never run and onMain would wait forever.
    onMain([this] { desktop.reset(); });
    asio.stop();
    loop.join();
  }

  // Runs `work` on the desktop's main thread and waits for it.
  template <class F>
  std::invoke_result_t<F> onMain(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    // Capturing `task` by reference holds only because result.get() blocks until the task has run.
    asio.runtime().main->post([&task] { task(); });
    return result.get();
  }

  template <class F>
  bool eventually(F condition, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // With the default 15 seconds and 20 ms sleeps, the condition is checked about 750 times at
    // most.
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool desktopConnected() {
    return onMain([this] { return desktop->connectionState.get() == WebSocketRelayClient::State::connected; });
  }

  std::vector<std::pair<std::string, std::string>> receivedPrompts() {
    std::lock_guard lock(mutex);
    // Returns a copy, so callers can inspect it after the lock is released.
    return prompts;
  }

  TempHome home;
  std::vector<std::string> relayArguments;  // set by a derived fixture's constructor
  std::unique_ptr<ListeningProcess> relay;
  std::string url;
  const std::string room = PairingManager::roomId(kSecret);
  const SymmetricKey key = sha256(std::string(kSecret) + ":Deskwave-key-v1");
  AsioRuntime asio{2};
  std::thread loop;
  std::shared_ptr<DebugLog> log;
  std::shared_ptr<WebSocketRelayClient> desktop;
  ResponseOutbox outbox;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> prompts;
};

}  // namespace deskwave::testing
