// Two real deskwave-relay processes sharing their rooms through a real
// redis-server on loopback: the desktop's relay client on one, phone-side
// peers on the other, as a load balancer without sticky sessions would place
// them; and Redis dying and coming back in the middle of a conversation.

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <set>

#include "relay/relay_desktop_fixture.h"
#include "relay/relay_wire.h"
#include "relay/test_peer.h"
#include "relay_service/redis_server.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;

class RelayRedisIntegrationTest : public RelayDesktopFixture {
 protected:
  RelayRedisIntegrationTest() {
    std::filesystem::create_directories(home.path() / "redis");
    redisStarted = redis.start();
    relayArguments = {"--redis", redis.url(), "--max-members", "2"};
  }

  void SetUp() override {
    RelayDesktopFixture::SetUp();  // first: its tear-down needs it
    ASSERT_TRUE(redisStarted) << "redis-server did not start";
    other = startRelay();
    ASSERT_NE(other->port(), 0) << "the second deskwave-relay did not start";
    otherUrl = "ws://127.0.0.1:" + std::to_string(other->port());
    // A relay not yet connected to Redis answers joins on its own.
    ASSERT_TRUE(eventually([&] { return redisUp(relay->port()) && redisUp(other->port()); }));
  }

  std::unique_ptr<TestPeer> joinOn(const std::string& where, const std::string& roomId) {
    auto peer = std::make_unique<TestPeer>(*peerClient, where);
    EXPECT_TRUE(peer->send(wire::encodeJoin(roomId)));
    return peer;
  }

  // The next frame that is not a notice, opened; nullopt when none came.
  std::optional<Json> nextRecord(TestPeer& peer, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = peer.next(0.05);
      if (!frame) continue;
      auto msg = wire::decodeInbound(*frame);
      if (!msg || msg->type != "message" || !msg->data) continue;
      auto opened = wire::open(key, *msg->data);
      if (std::holds_alternative<std::string>(opened)) return Json::parse(std::get<std::string>(opened));
    }
    return std::nullopt;
  }

  // Both relays end cleanly when asked to, whatever happened to Redis.
  void TearDown() override {
    if (other) {
      const int status = other->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second relay ended with status " << status;
    }
    if (relay) {
      const int status = relay->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the relay ended with status " << status;
    }
    RelayDesktopFixture::TearDown();
  }

  // Whether the relay on `port` says it is connected to Redis.
  static bool redisUp(std::uint16_t port) {
    const auto page = parseResponse(exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")).body;
    return page.find("\ndeskwave_relay_redis_up 1\n") != std::string::npos;
  }

  RedisServer redis{home.path() / "redis"};
  bool redisStarted = false;
  std::unique_ptr<ListeningProcess> other;
  std::string otherUrl;
  AsioRuntime peerRuntime{1};
  std::shared_ptr<WebSocketClient> peerClient = makeBeastWebSocketClient(peerRuntime.pool());
};

TEST_F(RelayRedisIntegrationTest, ADesktopAndAPhoneOnDifferentProcessesShareTheirRoom) {
  ASSERT_TRUE(eventually([&] { return desktopConnected(); }));
  auto phone = joinOn(otherUrl, room);
  EXPECT_EQ(Json::parse(*phone->next()), (Json{{"type", "joined"}, {"peers", 2}})) << "counted across processes";
  ASSERT_TRUE(eventually([&] { return onMain([&] { return desktop->peerConnected.get(); }); }))
      << "peer_joined reaches the other process";

  phone->send(wire::encodeOutbound(wire::seal(key, wire::encodePromptPayload("codex", "run the tests"))));
  ASSERT_TRUE(eventually([&] { return !receivedPrompts().empty(); }));
  EXPECT_EQ(receivedPrompts()[0], (std::pair<std::string, std::string>("codex", "run the tests")));

  const auto reply = outbox.add("codex", "all green", "assistant");
  auto record = nextRecord(*phone);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], reply.id);
  EXPECT_EQ((*record)["text"], "all green");
  phone->send(wire::encodeOutbound(wire::seal(key, wire::encodeAckPayload(reply.id))));
  EXPECT_TRUE(eventually([&] { return outbox.pending().empty(); })) << "the acknowledgement crosses back";

  // The room holds two, wherever the third comes from.
  for (const auto& where : {url, otherUrl}) {
    auto third = joinOn(where, room);
    EXPECT_EQ(Json::parse(third->next().value_or("{}")), (Json{{"type", "error"}, {"error", "room full"}})) << where;
  }

  phone.reset();
  EXPECT_TRUE(eventually([&] { return !onMain([&] { return desktop->peerConnected.get(); }); }))
      << "peer_left reaches the other process";
}

TEST_F(RelayRedisIntegrationTest, RedisGoingAwayLosesNothingAndDeliversNothingTwice) {
  ASSERT_TRUE(eventually([&] { return desktopConnected(); }));
  auto phone = joinOn(otherUrl, room);
  ASSERT_TRUE(phone->next());
  ASSERT_TRUE(eventually([&] { return onMain([&] { return desktop->peerConnected.get(); }); }));
  // A second pair counts every frame that crosses.
  auto sender = joinOn(otherUrl, "counting-room");
  auto receiver = joinOn(url, "counting-room");
  receiver->next();  // joined
  sender->next();    // joined
  sender->next();    // peer_joined
  std::vector<std::string> received;
  const auto drain = [&](double seconds) {
    // After an outage the processes tell their members of each other again:
    // those notices are not frames of the conversation.
    while (auto frame = receiver->next(seconds))
      if (Json::parse(*frame)["type"] == "message") received.push_back(Json::parse(*frame).value("data", "?"));
  };
  for (int i = 0; i < 10; ++i) sender->send(R"({"type":"message","data":"before-)" + std::to_string(i) + "\"}");
  drain(0.5);

  const auto port = redis.port();
  redis.kill();
  ASSERT_TRUE(eventually([&] { return !redisUp(relay->port()) && !redisUp(other->port()); }));
  const std::set<std::string> expected = {outbox.add("codex", "written while Redis was away", "assistant").id,
                                          outbox.add("Claude", "and another", "assistant").id};
  ASSERT_TRUE(redis.start(port));
  ASSERT_TRUE(eventually([&] { return redisUp(relay->port()) && redisUp(other->port()); }))
      << "both relays come back by themselves";

  // The desktop's resends bring what was lost while Redis was away.
  std::set<std::string> replies;
  eventually([&] {
    while (auto record = nextRecord(*phone, 0.2)) {
      if (!record->contains("id")) continue;
      replies.insert((*record)["id"]);
      phone->send(wire::encodeOutbound(wire::seal(key, wire::encodeAckPayload((*record)["id"]))));
    }
    return replies == expected && outbox.pending().empty();
  });
  EXPECT_EQ(replies, expected);
  EXPECT_TRUE(outbox.pending().empty());

  // Once the second process listens on the room again, every frame arrives once.
  int probe = 0;
  ASSERT_TRUE(eventually([&] {
    sender->send(R"({"type":"message","data":"probe-)" + std::to_string(probe++) + "\"}");
    return receiver->next(0.2).has_value();
  }));
  drain(0.3);
  received.clear();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("after-" + std::to_string(i));
    sender->send(R"({"type":"message","data":")" + sent.back() + "\"}");
  }
  drain(1.0);
  EXPECT_EQ(received, sent) << "in order, each once";
  while (auto frame = sender->next(0.2))
    EXPECT_NE(Json::parse(*frame)["type"], "message") << "nothing comes back to its sender: " << *frame;
}

TEST_F(RelayRedisIntegrationTest, MembersThatJoinedWhileRedisWasAwayLearnOfEachOtherWhenItIsBack) {
  ASSERT_TRUE(eventually([&] { return desktopConnected(); }));
  const auto port = redis.port();
  redis.kill();
  ASSERT_TRUE(eventually([&] { return !redisUp(relay->port()) && !redisUp(other->port()); }));
  auto phone = joinOn(otherUrl, room);
  EXPECT_EQ(Json::parse(phone->next().value_or("{}")), (Json{{"type", "joined"}, {"peers", 1}}))
      << "alone on its process while Redis is away";
  EXPECT_FALSE(onMain([&] { return desktop->peerConnected.get(); }));

  ASSERT_TRUE(redis.start(port));
  EXPECT_TRUE(eventually([&] { return onMain([&] { return desktop->peerConnected.get(); }); }))
      << "the desktop hears of the phone";
  EXPECT_EQ(phone->next(), R"({"type":"peer_joined"})") << "and the phone of the desktop";
}

}  // namespace
}  // namespace deskwave::testing
