/*
 * Drives a live RelayService through the RelayServiceTest fixture: WebSocket clients join rooms,
 * exchange frames and run into limits, and raw HTTP requests exercise /metrics and /scan. Each
 * test passes its Limits to startRelay before any client connects. Most tests then follow the same
 * join handshake: the first member reads its joined frame, the second reads its own, and the first
 * reads peer_joined, so every later next() sees only the traffic under test. A separate test
 * checks how Classifier parses a pattern list.
 */
#include "relay_service.h"

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/runtime/asio_runtime.h"
#include "relay/test_peer.h"
#include "relay_fixture.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;
using relay::Classifier;
using relay::Limits;
using relay::RelayService;

TEST_F(RelayServiceTest, MembersOfARoomSeeEachOtherAndForwardMessagesUnchanged) {
  startRelay();
  auto desktop = member("room-a");
  // peers counts the members including the one that just joined: 1 for the first member, 2 for the
  // second.
  EXPECT_EQ(Json::parse(*desktop->next()), (Json{{"type", "joined"}, {"peers", 1}}));
  auto phone = member("room-a");
  EXPECT_EQ(Json::parse(*phone->next()), (Json{{"type", "joined"}, {"peers", 2}}));
  EXPECT_EQ(*desktop->next(), R"({"type":"peer_joined"})");
  auto stranger = member("room-b");
  stranger->next();

  // The loose spacing and the unknown "extra" key would be lost if the frame were re-serialised,
  // so they give the byte-for-byte check its meaning.
  const std::string message = R"({"type":"message","data":"c2VhbGVk", "extra" : 1})";
  ASSERT_TRUE(phone->send(message));
  EXPECT_EQ(desktop->next(), message) << "forwarded byte for byte";
  // next(0.2) waits at most 0.2 seconds; an empty result means no frame arrived in that time.
  EXPECT_FALSE(phone->next(0.2)) << "not echoed to the sender";
  EXPECT_FALSE(stranger->next(0.2)) << "not leaked to another room";

  // Destroying the peer closes its connection, and the relay reports that to the member left in
  // the room.
  phone.reset();
  EXPECT_EQ(*desktop->next(), R"({"type":"peer_left"})");
}

TEST_F(RelayServiceTest, GarbageIsDroppedAndTheConnectionStays) {
  startRelay();
  auto a = member("r");
  a->next();
  auto b = member("r");
  b->next();
  a->next();
  // Each junk frame fails a different check: not JSON, not an object, a type that is not a string,
  // a join without a roomId from a member already in a room, and an unknown type. None of them may
  // close b, which the message that still arrives afterwards proves.
  for (const std::string junk : {"not json", "[1,2]", R"({"type":5})", R"({"type":"join"})", R"({"type":"dance"})"})
    ASSERT_TRUE(b->send(junk));
  ASSERT_TRUE(b->send(R"({"type":"message","data":"x"})"));
  EXPECT_EQ(a->next(), R"({"type":"message","data":"x"})");
  EXPECT_TRUE(logged("malformed frame dropped"));
}

TEST_F(RelayServiceTest, APingEnvelopeIsAnsweredToItsSenderAlone) {
  startRelay();
  auto desktop = member("r");
  desktop->next();
  auto phone = member("r");
  phone->next();
  desktop->next();
  ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
  EXPECT_EQ(phone->next(), R"({"type":"pong"})");
  EXPECT_FALSE(desktop->next(0.2)) << "the other member sees nothing";
  TestPeer loner(*client, url);  // before joining a room, too
  ASSERT_TRUE(loner.send(R"({"type":"ping"})"));
  EXPECT_EQ(loner.next(), R"({"type":"pong"})");
}

TEST_F(RelayServiceTest, AnOversizedFrameEndsOnlyThatConnection) {
  Limits limits;
  // A 64 KiB cap; the 100 KiB payload sent below goes over it.
  limits.maxFrameBytes = 64 * 1024;
  startRelay(limits);
  auto a = member("r");
  a->next();
  auto b = member("r");
  b->next();
  a->next();
  b->send(R"({"type":"message","data":")" + std::string(100 * 1024, 'A') + "\"}");
  // endedWithin(5) waits up to five seconds for the relay to close this connection.
  EXPECT_TRUE(b->endedWithin(5));
  EXPECT_EQ(a->next(), R"({"type":"peer_left"})");
  auto c = member("r");
  // The newcomer sees 2 peers, a and itself, because b is already gone from the room.
  EXPECT_EQ(Json::parse(*c->next())["peers"], 2) << "the room still works";
  EXPECT_THAT(parseResponse(exchange(service->port(), get("/metrics"))).body,
              ::testing::HasSubstr("deskwave_relay_drops_total{reason=\"oversize\"} 1"));
}

TEST_F(RelayServiceTest, ARoomHoldsAtMostItsLimit) {
  Limits limits;
  limits.maxMembersPerRoom = 8;
  startRelay(limits);
  std::vector<std::unique_ptr<TestPeer>> members;
  for (int i = 0; i < 8; ++i) {
    members.push_back(member("full"));
    // Each of the eight joins sees the count go up by one, from 1 to 8.
    ASSERT_EQ(Json::parse(*members.back()->next())["peers"], i + 1);
  }
  auto ninth = member("full");
  // The ninth member gets an error frame and is then closed rather than left waiting.
  EXPECT_EQ(Json::parse(*ninth->next()), (Json{{"type", "error"}, {"error", "room full"}}));
  EXPECT_TRUE(ninth->endedWithin(5));
}

TEST_F(RelayServiceTest, AClientThatNeverJoinsIsClosed) {
  Limits limits;
  // The idle peer never sends a join, so the 0.2 second limit closes it quickly.
  limits.joinTimeoutSeconds = 0.2;
  startRelay(limits);
  TestPeer idle(*client, url);
  EXPECT_TRUE(idle.endedWithin(5));
  EXPECT_TRUE(logged("did not join in time"));
}

TEST_F(RelayServiceTest, RateLimitDropsFloodsButKeepsTheConnection) {
  Limits limits;
  limits.messageBurst = 5;
  // A burst of 5 refilled at 1 per second. Of 50 sends in a fast loop, about the burst gets
  // through plus whatever refills while the loop and the reads run, so the test accepts a range
  // from 3 to 9 instead of an exact count.
  limits.messagesPerSecond = 1;
  startRelay(limits);
  auto a = member("r");
  a->next();
  auto b = member("r");
  b->next();
  a->next();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b->send(R"({"type":"message","data":")" + std::to_string(i) + "\"}"));
  // Reads until 0.3 seconds pass with no new frame.
  int received = 0;
  while (a->next(0.3)) ++received;
  EXPECT_GE(received, 3);
  EXPECT_LT(received, 10);
  // Dropping a flood must not close the sender.
  EXPECT_FALSE(b->endedWithin(0.1));
  EXPECT_TRUE(logged("over its message rate"));
}

TEST_F(RelayServiceTest, ScanClassifiesNames) {
  startRelay();
  // "Calculator" is left out; "cursor" shows that matching ignores case. The answer keeps the
  // input order and spelling, including both cases of the same name.
  const auto body = R"({"names":["Cursor","Calculator","GitHub Copilot Chat","cursor","Zed"]})";
  auto r = parseResponse(exchange(service->port(), post("/scan", body)));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Json::parse(r.body), (Json{{"tools", {"Cursor", "GitHub Copilot Chat", "cursor", "Zed"}}}));
  // names must be an array; a string there is rejected with 400.
  EXPECT_EQ(parseResponse(exchange(service->port(), post("/scan", R"({"names":"x"})"))).statusLine,
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(parseResponse(exchange(service->port(), get("/nothing"))).statusLine, "HTTP/1.1 404 Not Found");
}

TEST(ClassifierTest, ListsArePatternsWithoutLetterCase) {
  // Comment and blank lines are skipped and surrounding spaces trimmed, which leaves three
  // patterns. "*" matches any run of characters and "?" matches exactly one.
  std::istringstream list("# comment\n\n  Cursor  \nJetBrains*\nCo?ex\n");
  const auto c = Classifier::fromStream(list);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.isAiTool("CURSOR"));
  EXPECT_TRUE(c.isAiTool("JetBrains AI Assistant"));
  EXPECT_TRUE(c.isAiTool("codex"));
  // Without "*", a pattern must match the whole name, so a longer name fails.
  EXPECT_FALSE(c.isAiTool("Cursors"));
  EXPECT_FALSE(c.isAiTool("Codecs"));
  // The comment line never becomes a pattern.
  EXPECT_FALSE(c.isAiTool("# comment"));
}

}  // namespace
}  // namespace deskwave::testing
