#include <gmock/gmock.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/crypto/p256_key.h"
#include "platform/runtime/virtual_time.h"
#include "platform/store/memory_settings_store.h"
#include "platform/text/base64.h"
#include "relay/fake_websocket.h"
#include "relay/relay_wire.h"
#include "relay/reply_chunks.h"
#include "relay/websocket_relay_client.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

std::size_t linesOfFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using State = WebSocketRelayClient::State;

const SymmetricKey kKey = sha256("secret:Deskwave-key-v1");
const std::string kRoom = PairingManager::roomId("secret");

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock,
                           [this](std::string_view line) { logged.push_back(logMessage(line)); });
    client = WebSocketRelayClient::create(runtime, transport, "ws://relay.test", log, {},
                                          [this](const std::string& line) { printed.push_back(line); });
    client->pendingProvider = [this] { return pending; };
    client->onAck = [this](const std::string& id) { acks.push_back(id); };
    client->onMessage = [this](const std::string& t, const std::string& x) { prompts.emplace_back(t, x); };
    client->onPeerJoined = [this] { ++peerJoins; };
  }

  // Starts and completes the join; returns the connection.
  std::shared_ptr<FakeWebSocketTask> connected() {
    client->start(kRoom, kKey);
    time->runUntilIdle();
    return transport->tasks.back();
  }

  std::string sealed(const std::string& plaintext) {
    return R"({"type":"message","data":")" + wire::seal(kKey, plaintext) + "\"}";
  }

  // The payloads the client sent as "message" envelopes, opened.
  std::vector<std::string> payloadsSent(const FakeWebSocketTask& task) {
    std::vector<std::string> out;
    for (const auto& text : task.sent) {
      auto msg = wire::decodeInbound(text);
      if (!msg || msg->type != "message") continue;
      out.push_back(std::get<std::string>(wire::open(kKey, *msg->data)));
    }
    return out;
  }

  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<FakeWebSocketClient> transport = std::make_shared<FakeWebSocketClient>();
  std::shared_ptr<DebugLog> log;
  std::shared_ptr<WebSocketRelayClient> client;
  std::vector<std::string> logged;
  std::vector<std::string> printed;
  std::vector<OutboxItem> pending;
  std::vector<std::string> acks;
  std::vector<std::pair<std::string, std::string>> prompts;
  int peerJoins = 0;
};

TEST_F(RelayClientTest, JoinsTheRoomAndReportsConnected) {
  auto task = connected();
  EXPECT_THAT(transport->urls, ElementsAre("ws://relay.test"));
  EXPECT_THAT(task->sent, ElementsAre(wire::encodeJoin(kRoom)));
  EXPECT_EQ(client->connectionState.get(), State::connected);
  EXPECT_THAT(logged, ElementsAre("RELAY: connecting to ws://relay.test, room=" + kRoom.substr(0, 8) + "\u2026",
                                  "RELAY: \u2705 connected + join sent"));
}

// Stopping leaves the room with a normal close and stays away: no watchdog, ping
// or reconnect brings the connection back, also not one dropped just before.
TEST_F(RelayClientTest, StopLeavesTheRoomForGoodUntilStartedAgain) {
  pending = {{"A", "cursor", "one", "assistant"}};
  struct Case {
    const char* what;
    bool dropFirst;  // the connection fails just before the stop; its reconnect is pending
  };
  for (const auto c : {Case{"connected", false}, Case{"reconnect pending", true}}) {
    SCOPED_TRACE(c.what);
    auto task = connected();
    ASSERT_TRUE(task->deliver(R"({"type":"joined","peers":2})"));
    time->runUntilIdle();
    ASSERT_TRUE(client->peerConnected.get());
    if (c.dropFirst) {
      ASSERT_TRUE(task->failReceive("reset by peer"));
      time->runUntilIdle();
    }
    const auto opened = transport->tasks.size();
    client->stop();
    time->runUntilIdle();
    if (!c.dropFirst) {
      EXPECT_EQ(task->closeCode, 1000);
    }
    EXPECT_FALSE(client->peerConnected.get());
    EXPECT_EQ(client->connectionState.get(), State::disconnected);
    task->sent.clear();
    const int pings = task->pings;
    time->advance(Seconds(120));
    EXPECT_EQ(transport->tasks.size(), opened) << "no new connection";
    EXPECT_THAT(task->sent, IsEmpty()) << "no resends";
    EXPECT_EQ(task->pings, pings);
    EXPECT_EQ(logged.back(), "RELAY: left the room \u2014 stopped");

    auto again = connected();
    EXPECT_NE(again, task);
    EXPECT_EQ(again->sent.front(), wire::encodeJoin(kRoom));
    EXPECT_EQ(client->connectionState.get(), State::connected);
    client->stop();
    // The log folds a line repeated within a minute.
    time->advance(Seconds(61));
  }
}

TEST_F(RelayClientTest, PeerCountDecidesPresenceAndAJoinedPhoneGetsEverything) {
  pending = {{"A", "cursor", "one", "assistant"}, {"B", "Claude", "two", "user"}};
  auto task = connected();
  task->sent.clear();
  ASSERT_TRUE(task->deliver(R"({"type":"joined","peers":1})"));
  time->runUntilIdle();
  EXPECT_FALSE(client->peerConnected.get());
  EXPECT_THAT(task->sent, IsEmpty());
  EXPECT_EQ(peerJoins, 0);

  ASSERT_TRUE(task->deliver(R"({"type":"joined","peers":2})"));
  time->runUntilIdle();
  EXPECT_TRUE(client->peerConnected.get());
  EXPECT_EQ(peerJoins, 1);
  EXPECT_THAT(payloadsSent(*task),
              ElementsAre(wire::encodeResponsePayload(pending[0]), wire::encodeResponsePayload(pending[1])));

  ASSERT_TRUE(task->deliver(R"({"type":"peer_left"})"));
  time->runUntilIdle();
  EXPECT_FALSE(client->peerConnected.get());
  ASSERT_TRUE(task->deliver(R"({"type":"peer_joined"})"));
  time->runUntilIdle();
  EXPECT_TRUE(client->peerConnected.get());
  EXPECT_EQ(peerJoins, 2);
}

TEST_F(RelayClientTest, ResendsUnacknowledgedItemsEveryThreeSeconds) {
  pending = {{"A", "c", "1", "assistant"}, {"B", "c", "2", "assistant"}, {"C", "c", "3", "assistant"}};
  auto task = connected();
  EXPECT_THAT(payloadsSent(*task), IsEmpty()) << "the resend right after the join still sees 'connecting'";
  time->advance(Seconds(3));
  EXPECT_EQ(payloadsSent(*task).size(), 3u);
  time->advance(Seconds(3));
  EXPECT_EQ(payloadsSent(*task).size(), 6u);

  ASSERT_TRUE(task->deliver(sealed(wire::encodeAckPayload("B"))));
  time->runUntilIdle();
  EXPECT_THAT(acks, ElementsAre("B"));
  EXPECT_TRUE(client->peerConnected.get()) << "an opened message marks the phone present";
  pending.erase(pending.begin() + 1);
  task->sent.clear();
  time->advance(Seconds(3));
  EXPECT_EQ(payloadsSent(*task).size(), 2u);
}

TEST_F(RelayClientTest, RoutesPromptsAndDropsWhatItCannotRead) {
  auto task = connected();
  ASSERT_TRUE(task->deliver(sealed(wire::encodePromptPayload("Codex", "fix the build"))));
  time->runUntilIdle();
  ASSERT_TRUE(task->deliver(sealed(wire::encodeResponsePayload({"X", "cursor", "echo", "assistant"}))));
  time->runUntilIdle();
  ASSERT_TRUE(task->deliver(R"({"type":"message","data":"QUJD\nREVG"})"));
  time->runUntilIdle();
  ASSERT_TRUE(task->deliver("not json"));
  time->runUntilIdle();
  ASSERT_TRUE(task->deliver(sealed(wire::encodePromptPayload("x", "binary")), true));
  time->runUntilIdle();
  ASSERT_TRUE(task->deliver(R"({"type":"something-new"})"));
  time->runUntilIdle();
  EXPECT_THAT(prompts, ElementsAre(std::pair<std::string, std::string>("Codex", "fix the build")));
  EXPECT_THAT(printed, ElementsAre("[RelayClient-Mac] Decrypt/parse error: badBase64",
                                   "[RelayClient-Mac] Decrypt/parse error: invalid envelope"));
  EXPECT_EQ(client->connectionState.get(), State::connected) << "bad frames keep the connection";
  EXPECT_TRUE(task->reader) << "still listening";
}

TEST_F(RelayClientTest, SendingWhileConnectingDoesNothing) {
  client->start(kRoom, kKey);
  auto task = transport->tasks.back();
  client->sendResponse({"A", "cursor", "x", "assistant"});
  client->sendTabs({"Cursor"});
  EXPECT_THAT(task->sent, ElementsAre(wire::encodeJoin(kRoom)));
  EXPECT_THAT(printed, IsEmpty());
  time->runUntilIdle();
  client->sendTabs({"Cursor"});
  EXPECT_THAT(payloadsSent(*task), ElementsAre(wire::encodeTabsPayload({"Cursor"})));
}

TEST_F(RelayClientTest, WatchdogReplacesASilentConnection) {
  auto first = connected();
  time->advance(Seconds(25));
  EXPECT_EQ(first->pings, 1) << "first ping 25 s after the join";
  time->advance(Seconds(15));  // 40 s of silence: not yet over the limit
  EXPECT_EQ(transport->tasks.size(), 1u);
  time->advance(Seconds(10));  // the tick at 50 s finds 50 s of silence
  ASSERT_EQ(transport->tasks.size(), 2u);
  EXPECT_EQ(first->closeCode, 1006);
  EXPECT_THAT(logged, ::testing::Contains("RELAY: watchdog forcing reconnect (idle 50s)"));
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::connected);
}

// The relay gives up on a connection while the computer sleeps; the first
// watchdog tick after waking must see the whole silence, sleep included.
TEST_F(RelayClientTest, WatchdogReplacesTheConnectionAtItsFirstTickAfterASleep) {
  auto first = connected();
  time->advance(Seconds(5));
  ASSERT_TRUE(first->deliver(R"({"type":"peer_left"})"));  // a frame just before the sleep
  time->runUntilIdle();
  time->suspend(Seconds(3600));
  time->advance(Seconds(4.9));
  EXPECT_EQ(transport->tasks.size(), 1u) << "no tick yet: timers pause while asleep";
  time->advance(Seconds(0.1));  // the tick due 10 s after the start
  ASSERT_EQ(transport->tasks.size(), 2u);
  EXPECT_EQ(first->closeCode, 1006);
  EXPECT_THAT(logged, ::testing::Contains("RELAY: watchdog forcing reconnect (idle 3605s)"));
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::connected);
}

TEST_F(RelayClientTest, PongsAndFramesKeepTheConnectionAlive) {
  auto task = connected();
  for (int i = 0; i < 4; ++i) {
    time->advance(Seconds(25));
    task->pong();
    time->runUntilIdle();
  }
  EXPECT_EQ(transport->tasks.size(), 1u) << "100 s with a pong every 25 s";
  task->pong(std::string("broken pipe"));  // no ping pending: ignored
  time->advance(Seconds(25));
  task->pong(std::string("broken pipe"));
  time->runUntilIdle();
  EXPECT_THAT(logged, ::testing::Contains("RELAY: ping failed (broken pipe) \u2014 reconnecting"));
  EXPECT_EQ(client->connectionState.get(), State::disconnected);
}

TEST_F(RelayClientTest, AReceiveErrorReconnectsTwoSecondsLater) {
  auto task = connected();
  ASSERT_TRUE(task->failReceive("connection reset"));
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::disconnected);
  EXPECT_THAT(printed, ElementsAre("[RelayClient-Mac] Receive error: connection reset"));
  EXPECT_THAT(logged, ::testing::Contains("RELAY: \u26A0\uFE0F dropped \u2014 reconnecting in 2s"));
  time->advance(Seconds(1.9));
  EXPECT_EQ(transport->tasks.size(), 1u);
  time->advance(Seconds(0.1));
  ASSERT_EQ(transport->tasks.size(), 2u);
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::connected);
}

TEST_F(RelayClientTest, AFailedJoinIsReportedAndRetried) {
  transport->nextFailure = "connection refused";
  client->start(kRoom, kKey);
  time->runUntilIdle();
  EXPECT_THAT(logged, ::testing::Contains("RELAY: \u274C join failed: connection refused"));
  EXPECT_THAT(printed, ElementsAre("[RelayClient-Mac] Join failed: connection refused"));
  transport->nextFailure.reset();
  time->advance(Seconds(2));
  ASSERT_EQ(transport->tasks.size(), 2u);
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::connected);
}

TEST_F(RelayClientTest, AnUnreachableRelayFillsTheLogWithAFewLinesAMinute) {
  transport->nextFailure = "connection refused";
  client->start(kRoom, kKey);
  constexpr int kMinutes = 10;
  time->advance(Seconds(60 * kMinutes));
  const auto attempts = transport->tasks.size();
  ASSERT_GT(attempts, 60u * kMinutes / 3) << "it keeps trying";

  // Each attempt writes the same three lines; they fold into summaries. The
  // watchdog's line, which carries the idle time, comes every 10 s and breaks
  // the repetition, which then starts again: six summaries and one watchdog
  // line per 10 s at most.
  std::size_t watchdog = 0;
  for (const auto& line : logged)
    if (line.starts_with("RELAY: watchdog forcing reconnect (idle ")) ++watchdog;
  const std::size_t lines = linesOfFile(home.paths().debugLogFile());
  EXPECT_EQ(lines, logged.size());
  EXPECT_LE(watchdog, 6u * kMinutes);
  EXPECT_LE(lines - watchdog, 3u + 6u * 6u * kMinutes);
  EXPECT_LT(lines * 2, 3 * attempts) << "less than half of what is offered";

  const auto room = kRoom.substr(0, 8);
  EXPECT_THAT(logged, ::testing::Contains(::testing::MatchesRegex("RELAY: connecting to ws://relay.test, room=" + room +
                                                                  ".* \\(repeated [0-9]+ times\\)")));
  EXPECT_THAT(logged, ::testing::Contains(
                          ::testing::StartsWith("RELAY: \u274C join failed: connection refused \u2026 (repeated ")));
  std::cout << "unreachable relay, " << kMinutes << " virtual minutes: " << attempts << " attempts, "
            << 3 * attempts + watchdog << " lines offered, " << lines << " written (" << watchdog
            << " of them the watchdog's)" << std::endl;
}

TEST_F(RelayClientTest, StartingAgainKeepsTheConnectionUntilTheNextDrop) {
  auto task = connected();
  const auto otherRoom = PairingManager::roomId("other");
  client->start(otherRoom, sha256("other:Deskwave-key-v1"));
  time->runUntilIdle();
  EXPECT_EQ(transport->tasks.size(), 1u);
  ASSERT_TRUE(task->failReceive("gone"));
  time->advance(Seconds(2));
  ASSERT_EQ(transport->tasks.size(), 2u);
  EXPECT_THAT(transport->tasks[1]->sent, ElementsAre(wire::encodeJoin(otherRoom)));
}

TEST_F(RelayClientTest, ALateErrorFromAReplacedConnectionDoesNotDropTheNewOne) {
  auto first = connected();
  auto staleReader = first->reader;  // kept to deliver its failure after the replacement
  time->advance(Seconds(50));        // watchdog replaces the silent connection
  time->runUntilIdle();
  ASSERT_EQ(transport->tasks.size(), 2u);
  ASSERT_EQ(client->connectionState.get(), State::connected);
  staleReader(std::nullopt, "cancelled");  // the old connection's read fails afterwards
  time->runUntilIdle();
  EXPECT_EQ(client->connectionState.get(), State::connected);
  EXPECT_EQ(transport->tasks.size(), 2u);
}

TEST_F(RelayClientTest, AConnectionIsNotKeptAliveByItsOwnWaitingHandlers) {
  std::weak_ptr<FakeWebSocketTask> weakTask;
  {
    auto task = connected();
    weakTask = task;
    time->advance(Seconds(25));
    ASSERT_EQ(task->pings, 1);
    ASSERT_TRUE(task->reader && task->pongWaiter) << "a read and a ping are waiting";
    task->cancelNeverRuns = true;
  }
  client.reset();
  transport->tasks.clear();
  EXPECT_TRUE(weakTask.expired());
}

// Moving to another account's room replaces the open connection at once; a
// restart into the same room and key keeps it.
TEST_F(RelayClientTest, RestartingIntoAnotherRoomRejoinsAtOnce) {
  auto task = connected();
  client->restart(kRoom, kKey);
  time->runUntilIdle();
  EXPECT_EQ(transport->tasks.size(), 1u);

  const auto otherRoom = PairingManager::roomId("other");
  const auto otherKey = sha256("other:Deskwave-key-v1");
  client->restart(otherRoom, otherKey);
  time->runUntilIdle();
  ASSERT_EQ(transport->tasks.size(), 2u);
  EXPECT_EQ(task->closeCode, 1006);
  EXPECT_THAT(transport->tasks[1]->sent, ElementsAre(wire::encodeJoin(otherRoom)));
  EXPECT_EQ(client->connectionState.get(), State::connected);
  // The new room's phone is served under the new key.
  ASSERT_TRUE(transport->tasks[1]->deliver(R"({"type":"message","data":")" +
                                           wire::seal(otherKey, wire::encodePromptPayload("Codex", "hi")) + "\"}"));
  time->runUntilIdle();
  EXPECT_THAT(prompts, ElementsAre(std::pair<std::string, std::string>("Codex", "hi")));
}

// A sealed message captured on the way and sent into the room again is opened
// once: every repeat is dropped with a log line, across a restart of the client
// (the nonces are kept in the settings) and until the key changes.
TEST_F(RelayClientTest, ARepeatedSealedMessageIsDroppedEvenAfterARestart) {
  auto settings = std::make_shared<MemorySettingsStore>();
  auto makeClient = [&] {
    client = WebSocketRelayClient::create(
        runtime, transport, "ws://relay.test", log, {}, [this](const std::string& line) { printed.push_back(line); },
        settings);
    client->onMessage = [this](const std::string& t, const std::string& x) { prompts.emplace_back(t, x); };
    client->onAck = [this](const std::string& id) { acks.push_back(id); };
  };
  makeClient();
  auto task = connected();
  const auto captured = sealed(wire::encodePromptPayload("Claude", "rm -rf build"));
  const auto capturedAck = sealed(wire::encodeAckPayload("A"));
  for (const auto& frame : {captured, captured, capturedAck, captured, capturedAck}) {
    ASSERT_TRUE(task->deliver(frame));
    time->runUntilIdle();
  }
  EXPECT_THAT(prompts, ElementsAre(std::pair<std::string, std::string>("Claude", "rm -rf build")));
  EXPECT_THAT(acks, ElementsAre("A"));
  // The phone's own new messages still go through.
  ASSERT_TRUE(task->deliver(sealed(wire::encodePromptPayload("Claude", "run the tests"))));
  time->runUntilIdle();
  EXPECT_EQ(prompts.size(), 2u);

  // The program restarts: the replay is still recognised.
  client.reset();
  makeClient();
  task = connected();
  // Each replay was logged; the repeats were folded into one summary, written
  // before the next line.
  const std::string dropped = "RELAY: dropped a repeated message (a replay of one already opened)";
  EXPECT_EQ(occurrences(logged, dropped), 3u);
  ASSERT_TRUE(task->deliver(captured));
  time->runUntilIdle();
  EXPECT_EQ(prompts.size(), 2u);

  // Another key in use forgets them: back on the first key the message opens again.
  client->restart(PairingManager::roomId("other"), sha256("other:Deskwave-key-v1"));
  client->restart(kRoom, kKey);
  time->runUntilIdle();
  ASSERT_TRUE(transport->tasks.back()->deliver(captured));
  time->runUntilIdle();
  EXPECT_EQ(prompts.size(), 3u);
}

// 100 unacknowledged items against the relay's per-connection limit (60
// messages at once, 20 a second): each 3-second round sends what the relay
// takes, and the rounds carry on where the last one stopped, so every item
// goes out and none is dropped by the relay.
TEST_F(RelayClientTest, ALongQueueIsResentWithinTheRelaysRateAndReachesEveryItem) {
  for (int i = 0; i < 100; ++i) pending.push_back({"ID" + std::to_string(i), "c", "t", "assistant"});
  auto task = connected();
  ASSERT_TRUE(task->deliver(R"({"type":"joined","peers":2})"));
  time->runUntilIdle();

  double relayTokens = 60;  // the relay's bucket for this connection, after the join
  relayTokens -= 1;
  std::size_t seen = 1;  // the join
  int dropped = 0;
  std::set<std::string> reached;
  std::vector<std::size_t> perRound;
  for (int round = 0; round < 8; ++round) {
    if (round > 0) {
      time->advance(Seconds(3));
      relayTokens = std::min(60.0, relayTokens + 3 * 20);
    }
    const auto sent = task->sent.size() - seen;
    for (std::size_t i = seen; i < task->sent.size(); ++i) {
      if (relayTokens < 1) {
        ++dropped;
        continue;
      }
      relayTokens -= 1;
      auto msg = wire::decodeInbound(task->sent[i]);
      auto record = nlohmann::json::parse(std::get<std::string>(wire::open(kKey, *msg->data)));
      reached.insert(record["id"].get<std::string>());
    }
    seen = task->sent.size();
    perRound.push_back(sent);
  }
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reached.size(), 100u);
  for (auto n : perRound) EXPECT_GT(n, 0u) << "every round resends";
}

// An item larger than the relay's frame limit (which would get the connection
// closed, over and over) goes cut to one frame, or in chunks to a phone that
// said it takes them, and the items after it still go.
TEST_F(RelayClientTest, AnOversizedItemNeitherBreaksTheFrameLimitNorHoldsUpTheNext) {
  pending = {{"BIG", "c", std::string(3'000'000, 'x'), "assistant"}, {"SMALL", "c", "small", "assistant"}};
  auto task = connected();
  ASSERT_TRUE(task->deliver(R"({"type":"peer_joined"})"));
  time->runUntilIdle();
  // Right after a phone arrives it may still say that it takes chunks: only the small one goes.
  EXPECT_THAT(payloadsSent(*task), ElementsAre(wire::encodeResponsePayload(pending[1])));

  task->sent.clear();
  time->advance(Seconds(3));  // nothing was said: the big one is cut to one frame
  auto sent = payloadsSent(*task);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& frame : task->sent) EXPECT_LE(frame.size(), wire::kMaxFrameBytes);
  const auto text = nlohmann::json::parse(sent[0])["text"].get<std::string>();
  const auto at = text.find("\u2026 (cut: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(0, at), std::string(at, 'x'));
  EXPECT_EQ(text.substr(at), "\u2026 (cut: " + std::to_string(3'000'000 - at) + " characters more on the computer)");
  EXPECT_EQ(sent[1], wire::encodeResponsePayload(pending[1])) << "the next item still goes";

  // A phone that says it takes chunks gets the whole item in chunks.
  ASSERT_TRUE(task->deliver(sealed(wire::encodeAckPayload("", true))));
  time->runUntilIdle();
  EXPECT_THAT(acks, IsEmpty()) << "an acknowledgement of nothing acknowledges nothing";
  task->sent.clear();
  time->advance(Seconds(3));
  wire::ChunkAssembler assembler;
  std::optional<std::string> whole;
  std::size_t chunks = 0;
  for (const auto& payload : payloadsSent(*task))
    if (auto chunk = wire::decodeChunk(payload)) {
      ++chunks;
      if (auto done = assembler.add(*chunk)) whole = done;
    }
  for (const auto& frame : task->sent) EXPECT_LE(frame.size(), wire::kMaxFrameBytes);
  EXPECT_EQ(chunks, 10u);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, wire::encodeResponsePayload(pending[0]));
}

// ---- Phones that say what they understand ----

class PhoneCapsTest : public RelayClientTest {
 protected:
  void SetUp() override {
    RelayClientTest::SetUp();
    client->onCapabilities = [this](const std::set<std::string>& caps) { capsHeard.push_back(caps); };
    client->onPermAnswer = [this](const std::string& id, const std::string& d) { answers.emplace_back(id, d); };
    client->onAttach = [this](const std::string& target, const std::string& text,
                              const std::vector<wire::AttachImage>& images) {
      delivered.push_back(target + "|" + text + "|" + std::to_string(images.size()));
    };
  }

  // A connection with the phone in the room and nothing sent yet.
  std::shared_ptr<FakeWebSocketTask> withPhone() {
    auto task = connected();
    EXPECT_TRUE(task->deliver(R"({"type":"joined","peers":2})"));
    time->runUntilIdle();
    task->sent.clear();
    return task;
  }

  void phoneSays(FakeWebSocketTask& task, const std::string& plaintext) {
    ASSERT_TRUE(task.deliver(sealed(plaintext)));
    time->runUntilIdle();
  }

  static std::string attachRecord(const std::string& id, const std::string& bytes, const std::string& digest) {
    return nlohmann::json{{"attach",
                           {{"id", id},
                            {"target", "Claude"},
                            {"text", "look"},
                            {"images", {{{"name", "a.png"}, {"b64", base64Encode(bytes)}, {"sha256", digest}}}}}}}
        .dump();
  }

  std::vector<std::set<std::string>> capsHeard;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<std::string> delivered;
};

// Each capabilities record is answered with what this desktop serves (push
// only with a VAPID key), then handed to the controller; the set is forgotten
// when a peer joins or leaves and when the connection is renewed.
TEST_F(PhoneCapsTest, CapabilitiesAreAnsweredAndForgottenWhenTheRoomOrConnectionChanges) {
  auto task = withPhone();
  phoneSays(*task, R"({"caps":["perms","status","attach","push"]})");
  EXPECT_THAT(payloadsSent(*task), ElementsAre(R"({"desktopCaps":["chunks","perms","status","attach"]})"));
  EXPECT_THAT(capsHeard, ElementsAre(std::set<std::string>{"attach", "perms", "push", "status"}));

  client->vapidKeyProvider = [] { return std::string(); };
  task->sent.clear();
  phoneSays(*task, R"({"caps":["push"]})");
  EXPECT_THAT(payloadsSent(*task), ElementsAre(R"({"desktopCaps":["chunks","perms","status","attach"]})"))
      << "no key, no push";
  client->vapidKeyProvider = [] { return std::string("BPublicKey"); };
  task->sent.clear();
  phoneSays(*task, R"({"caps":["push"]})");
  EXPECT_THAT(payloadsSent(*task),
              ElementsAre(R"({"desktopCaps":["chunks","perms","status","attach","push"],"vapidKey":"BPublicKey"})"));

  capsHeard.clear();
  for (const std::string notice : {R"({"type":"peer_left"})", R"({"type":"peer_joined"})"}) {
    ASSERT_TRUE(task->deliver(notice));
    time->runUntilIdle();
    phoneSays(*task, R"({"caps":["status"]})");
  }
  ASSERT_TRUE(task->failReceive("gone"));
  time->advance(Seconds(2));
  using Caps = std::set<std::string>;
  EXPECT_THAT(capsHeard, ElementsAre(Caps{}, Caps{"status"}, Caps{}, Caps{"status"}, Caps{}));
  EXPECT_EQ(transport->tasks.size(), 2u) << "the connection was renewed";
}

// "chunks" among the capabilities is the same as the "chunks": true of an
// acknowledgement: an oversized reply goes whole in chunks.
TEST_F(PhoneCapsTest, ChunksAmongTheCapabilitiesTakeRepliesInChunks) {
  pending = {{"BIG", "c", std::string(1'500'000, 'x'), "assistant"}};
  auto task = withPhone();
  phoneSays(*task, R"({"caps":["chunks"]})");
  task->sent.clear();
  time->advance(Seconds(3));
  const auto sent = payloadsSent(*task);
  ASSERT_FALSE(sent.empty());
  for (const auto& payload : sent) EXPECT_TRUE(wire::decodeChunk(payload)) << payload.substr(0, 80);
}

// A snapshot goes only while connected, wrapped as the phone reads it; one
// too large for a frame (which the relay would answer by closing the
// connection) is not sent, with one log line until one fits again.
TEST_F(PhoneCapsTest, SnapshotsGoWhileConnectedAndNeverPastTheFrameLimit) {
  client->sendPerms("[]");
  auto task = withPhone();
  client->sendPerms(R"([{"id":"1"}])");
  client->sendStatus(R"({"Claude":{"activity":"Thinking","since":1}})");
  EXPECT_THAT(payloadsSent(*task),
              ElementsAre(R"({"perms":[{"id":"1"}]})", R"({"status":{"Claude":{"activity":"Thinking","since":1}}})"));
  task->sent.clear();
  logged.clear();
  const auto huge = R"({"Claude":{"activity":"Thinking","since":1,"partial":")" + std::string(1'100'000, 'p') + "\"}}";
  client->sendStatus(huge);
  client->sendStatus(huge);
  EXPECT_THAT(task->sent, IsEmpty());
  EXPECT_THAT(logged,
              ElementsAre("RELAY: the activity details for the phone are too large for one message \u2014 not sent"));
  client->sendStatus("{}");
  EXPECT_THAT(payloadsSent(*task), ElementsAre(R"({"status":{}})"));
}

// Answers and subscriptions reach their hooks; a malformed record is dropped
// with one line of its own (not the line for unreadable envelopes).
TEST_F(PhoneCapsTest, AnswersAndSubscriptionsReachTheirHooksAndMalformedRecordsAreLogged) {
  std::vector<std::string> push;
  client->onPushSubscribe = [&](const std::string& e, const std::string& k, const std::string& a) {
    push.push_back("+" + e + " " + k + " " + a);
  };
  client->onPushUnsubscribe = [&](const std::string& e) { push.push_back("-" + e); };
  const auto key = base64UrlEncode(P256KeyPair::generate()->publicKey());
  const auto secret = base64UrlEncode(std::string(16, 's'));
  auto task = withPhone();
  logged.clear();
  phoneSays(*task, R"({"permAnswer":"P-1","decision":"allow"})");
  phoneSays(*task, R"({"pushSubscribe":{"endpoint":"https://push.example/s/1","keys":{"p256dh":")" + key +
                       R"(","auth":")" + secret + R"("}}})");
  phoneSays(*task, R"({"pushUnsubscribe":"https://push.example/s/1"})");
  phoneSays(*task, R"({"permAnswer":"P-2"})");
  EXPECT_THAT(answers, ElementsAre(std::pair<std::string, std::string>("P-1", "allow")));
  EXPECT_THAT(push, ElementsAre("+https://push.example/s/1 " + key + " " + secret, "-https://push.example/s/1"));
  EXPECT_THAT(logged, ElementsAre("RELAY: dropped a malformed permAnswer record: missing key \"decision\""));
  EXPECT_THAT(printed, IsEmpty());
  EXPECT_THAT(payloadsSent(*task), IsEmpty()) << "none of these is answered";
}

// Images are checked (Base64 and digest), delivered once per id, whole or put
// together from chunks, and each record is answered.
TEST_F(PhoneCapsTest, ImagesAreCheckedDeliveredOncePerIdAndAnswered) {
  const std::string png = "\x89PNG\r\n\x1a\nimage";
  auto task = withPhone();
  phoneSays(*task, attachRecord("A1", png, sha256Hex(png)));
  phoneSays(*task, attachRecord("A1", png, sha256Hex(png)));  // the phone heard nothing and sent it again
  phoneSays(*task, attachRecord("A2", png, sha256Hex("something else")));
  phoneSays(*task, R"({"attach":{"id":"A3","target":"Claude"}})");
  EXPECT_THAT(delivered, ElementsAre("Claude|look|1"));
  EXPECT_THAT(payloadsSent(*task),
              ElementsAre(R"({"received":"A1"})", R"({"received":"A1"})",
                          R"({"error":"image 1 (a.png) does not match its SHA-256","received":"A2"})",
                          R"({"error":"missing key \"text\"","received":"A3"})"));

  // In chunks, in any order, each piece perhaps twice.
  task->sent.clear();
  auto chunks = wire::encodeChunks("A4", attachRecord("A4", png, sha256Hex(png)), 40);
  ASSERT_GT(chunks.size(), 3u);
  std::reverse(chunks.begin(), chunks.end());
  phoneSays(*task, chunks[1]);
  for (const auto& chunk : chunks) phoneSays(*task, chunk);
  EXPECT_THAT(delivered, ElementsAre("Claude|look|1", "Claude|look|1"));
  EXPECT_THAT(payloadsSent(*task), ElementsAre(R"({"received":"A4"})"));

  // The ids remembered are the newest ones: after many others, A1 is new again.
  for (int i = 0; i < static_cast<int>(WebSocketRelayClient::kRememberedAttachIds); ++i)
    phoneSays(*task, attachRecord("B" + std::to_string(i), png, sha256Hex(png)));
  delivered.clear();
  phoneSays(*task, attachRecord("B9", png, sha256Hex(png)));
  EXPECT_THAT(delivered, IsEmpty());
  phoneSays(*task, attachRecord("A1", png, sha256Hex(png)));
  EXPECT_THAT(delivered, ElementsAre("Claude|look|1"));
}

TEST_F(RelayClientTest, AClientThatWasNeverStartedStaysIdle) {
  client->sendResponse({"A", "c", "t", "assistant"});
  time->advance(Seconds(60));
  EXPECT_THAT(transport->tasks, IsEmpty());
  EXPECT_THAT(logged, IsEmpty());
}

}  // namespace
}  // namespace deskwave::testing
