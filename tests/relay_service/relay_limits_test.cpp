// The relay under attack: members that stop reading, connection and join
// floods, and a process out of descriptors. Each case ends by showing the
// relay still serving everybody else.

#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "raw_websocket.h"
#include "relay_fixture.h"
#include "support/child_process.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;
using relay::Limits;

const std::string kBigMessage = R"({"type":"message","data":")" + std::string(64 * 1024, 'A') + "\"}";

std::string join(const std::string& room) { return R"({"type":"join","roomId":")" + room + "\"}"; }

// Waits (briefly, for real sockets) until `condition` holds.
bool eventually(const std::function<bool()>& condition, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RelayLimitsTest : public RelayServiceTest {
 protected:
  // A value from the metrics page, -1 when it is not there.
  double metric(const std::string& series) {
    const auto page = parseResponse(exchange(service->port(), get("/metrics"))).body;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return -1;
  }

  // Two members of `room` that forward to each other: the relay still works.
  void expectRoomWorks(const std::string& room) {
    auto a = member(room);
    ASSERT_EQ(Json::parse(a->next().value_or("{}"))["peers"], 1) << room;
    auto b = member(room);
    ASSERT_EQ(Json::parse(b->next().value_or("{}"))["peers"], 2) << room;
    a->next();
    ASSERT_TRUE(b->send(R"({"type":"message","data":"c3RpbGwgaGVyZQ=="})"));
    EXPECT_EQ(a->next(), R"({"type":"message","data":"c3RpbGwgaGVyZQ=="})") << room;
  }

  // A member of `room` that reads its "joined" and then nothing more.
  std::unique_ptr<RawWebSocket> memberThatStopsReading(const std::string& room) {
    auto raw = std::make_unique<RawWebSocket>(service->port(), "", 4096);
    EXPECT_TRUE(raw->open());
    raw->sendText(join(room));
    EXPECT_THAT(raw->nextText().value_or(""), ::testing::HasSubstr("joined"));
    return raw;
  }

  // Sends large messages from `sender` until it hears "peer_left" (true) or
  // has sent `most` of them.
  static bool sendUntilPeerLeaves(TestPeer& sender, int most) {
    for (int i = 0; i < most; ++i) {
      if (!sender.send(kBigMessage)) return false;
      while (auto frame = sender.next(0))
        if (*frame == R"({"type":"peer_left"})") return true;
    }
    return sender.next(2) == R"({"type":"peer_left"})";
  }

  // Sends `text` and waits until the relay has handled it (the pong to a ping
  // sent after it comes back): nothing is still on its way.
  static bool sendHandled(TestPeer& sender, const std::string& text) {
    return sender.send(text) && sender.send(R"({"type":"ping"})") && sender.next() == R"({"type":"pong"})";
  }

  static Limits fastSenders() {
    Limits limits;
    limits.messagesPerSecond = 10000;
    limits.messageBurst = 10000;
    return limits;
  }
};

TEST_F(RelayLimitsTest, AMemberThatStopsReadingIsClosedOnceOverItsBudget) {
  auto limits = fastSenders();
  limits.maxQueuedBytesPerMember = 256 * 1024;
  startRelay(limits);
  auto stalled = memberThatStopsReading("stalled");
  auto sender = member("stalled");
  ASSERT_EQ(Json::parse(sender->next().value_or("{}"))["peers"], 2);

  // 400 × 64 KiB is far more than the budget and every socket buffer on the way.
  EXPECT_TRUE(sendUntilPeerLeaves(*sender, 400)) << "the peer is told at once";
  EXPECT_TRUE(logged("dropped: not reading its messages"));
  EXPECT_TRUE(stalled->closedWithin(5));
  EXPECT_EQ(metric(R"(deskwave_relay_drops_total{reason="slow_reader"})"), 1);
  EXPECT_TRUE(eventually([&] { return metric("deskwave_relay_queued_bytes") == 0; })) << "its frames are let go";
  EXPECT_FALSE(sender->endedWithin(0.1));
  expectRoomWorks("calm");
  auto again = member("stalled");
  EXPECT_EQ(Json::parse(again->next().value_or("{}"))["peers"], 2) << "its slot in the room is free";
}

TEST_F(RelayLimitsTest, PastTheMemoryBudgetTheMemberHoldingTheMostIsClosed) {
  auto limits = fastSenders();
  limits.maxQueuedBytes = 1024 * 1024;
  limits.maxQueuedBytesPerMember = 64 * 1024 * 1024;
  startRelay(limits);
  auto hoarder = memberThatStopsReading("a");
  auto senderA = member("a");
  senderA->next();
  auto other = memberThatStopsReading("b");
  auto senderB = member("b");
  senderB->next();

  // The first stalled member holds more than half the budget...
  for (int i = 0; i < 400 && metric("deskwave_relay_queued_bytes") < 512 * 1024; ++i)
    ASSERT_TRUE(sendHandled(*senderA, kBigMessage));
  ASSERT_GE(metric("deskwave_relay_queued_bytes"), 512 * 1024);
  // ... so when the second one's frames pass the budget, the first one goes.
  bool hoarderLeft = false;
  for (int i = 0; i < 200 && !hoarderLeft; ++i) {
    ASSERT_TRUE(sendHandled(*senderB, kBigMessage));
    while (auto frame = senderA->next(0)) hoarderLeft = hoarderLeft || *frame == R"({"type":"peer_left"})";
  }
  EXPECT_TRUE(hoarderLeft);
  EXPECT_NE(senderB->next(0.3), R"({"type":"peer_left"})") << "the smaller holder stays";
  EXPECT_TRUE(hoarder->closedWithin(5));
  EXPECT_TRUE(logged("dropped: the relay's memory for queued messages is full"));
  EXPECT_EQ(metric(R"(deskwave_relay_drops_total{reason="memory"})"), 1);
  EXPECT_LE(metric("deskwave_relay_queued_bytes"), 1024 * 1024);
  expectRoomWorks("calm");
}

TEST_F(RelayLimitsTest, ConnectionsPastTheLimitsAreClosedAtOnceAndOthersServed) {
  Limits limits;
  limits.maxConnectionsPerAddress = 3;
  limits.maxConnections = 5;
  startRelay(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  held.reserve(3);
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(service->port()));
  // Accepted but idle (no request yet): each holds its slot.
  ASSERT_TRUE(eventually([&] {
    RawConnection probe(service->port(), "127.0.0.9");
    probe.send(get("/metrics"));
    return probe.readAll().find("deskwave_relay_connections 4") != std::string::npos;
  }));
  for (int i = 0; i < 3; ++i) {
    RawConnection fourth(service->port());
    EXPECT_TRUE(fourth.closedWithin(2));
  }
  EXPECT_EQ(timesLogged("connection refused: 3 connections open from 127.0.0.1"), 1u) << "one line per address";

  RawConnection elsewhere(service->port(), "127.0.0.2");
  elsewhere.send(get("/health"));
  EXPECT_THAT(elsewhere.readAll(), ::testing::HasSubstr(R"({"status":"ok"})")) << "another address is served";

  held.push_back(std::make_unique<RawConnection>(service->port(), "127.0.0.2"));
  held.push_back(std::make_unique<RawConnection>(service->port(), "127.0.0.3"));
  RawConnection sixth(service->port(), "127.0.0.4");
  EXPECT_TRUE(sixth.closedWithin(2)) << "5 open in all";
  EXPECT_TRUE(logged("connection refused: 5 connections open"));

  held.erase(held.begin());
  EXPECT_TRUE(eventually([&] {
    RawConnection again(service->port(), "127.0.0.4");
    again.send(get("/health"));
    return again.readAll().find(R"({"status":"ok"})") != std::string::npos;
  })) << "a freed slot serves again";
  held.clear();
  EXPECT_TRUE(eventually([&] { return metric(R"(deskwave_relay_connections_refused_total{reason="total"})") >= 1; }));
  EXPECT_EQ(metric(R"(deskwave_relay_connections_refused_total{reason="per_address"})"), 3);
}

TEST_F(RelayLimitsTest, AJoinFloodFromOneAddressIsRefusedWhileOthersJoin) {
  Limits limits;
  limits.joinBurst = 3;
  limits.joinsPerSecond = 0.001;
  startRelay(limits);
  std::vector<std::unique_ptr<TestPeer>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(member("r" + std::to_string(i)));
    ASSERT_EQ(Json::parse(members.back()->next().value_or("{}"))["peers"], 1);
  }
  auto flood = member("r9");
  EXPECT_EQ(Json::parse(flood->next().value_or("{}")), (Json{{"type", "error"}, {"error", "too many joins"}}));
  EXPECT_TRUE(flood->endedWithin(5));
  EXPECT_TRUE(logged("join refused: too many joins"));

  RawWebSocket neighbour(service->port(), "127.0.0.2");
  ASSERT_TRUE(neighbour.open());
  neighbour.sendText(join("r0"));
  EXPECT_EQ(Json::parse(neighbour.nextText().value_or("{}")), (Json{{"type", "joined"}, {"peers", 2}}));
  EXPECT_EQ(members[0]->next(), R"({"type":"peer_joined"})");
  neighbour.sendText(R"({"type":"message","data":"aGk="})");
  EXPECT_EQ(members[0]->next(), R"({"type":"message","data":"aGk="})") << "members that joined in time go on";
  EXPECT_EQ(metric(R"(deskwave_relay_joins_refused_total{reason="join_rate"})"), 1);
}

// utime + stime of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(RelayDescriptorTest, OutOfDescriptorsTheRelayPausesAcceptingAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory before reporting on
  // it; out of descriptors, that check fails and the sanitized relay aborts.
  GTEST_SKIP() << "needs a relay built without sanitizers";
#endif
  ListeningProcess relay({"/usr/bin/prlimit", "--nofile=64:64", DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:0",
                          "--max-connections", "100000", "--max-connections-per-address", "100000"});
  ASSERT_NE(relay.port(), 0) << relay.firstLine();
  std::vector<std::unique_ptr<RawConnection>> open;
  open.reserve(100);
  for (int i = 0; i < 100; ++i) open.push_back(std::make_unique<RawConnection>(relay.port()));
  bool failing = false;
  while (auto line = relay.nextLine(5)) {
    if (line->find("accept failed: Too many open files") != std::string::npos) {
      failing = true;
      break;
    }
  }
  ASSERT_TRUE(failing) << "64 descriptors cannot hold 100 connections";

  // Out of descriptors, it must not spin on the connection it cannot take.
  const double before = cpuSeconds(relay.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpuSeconds(relay.pid()) - before, 0.3);

  open.clear();
  EXPECT_TRUE(eventually([&] {
    RawConnection again(relay.port());
    again.send(get("/health"));
    return again.readAll().find(R"({"status":"ok"})") != std::string::npos;
  })) << "serving again once descriptors are free";
  bool resumed = false;
  while (auto line = relay.nextLine(2))
    if (line->find("accepting again after") != std::string::npos) resumed = true;
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace deskwave::testing
