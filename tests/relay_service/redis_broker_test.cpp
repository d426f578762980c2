/*
 * Tests the Redis-backed room broker, with two broker instances standing in for two relay
 * processes on one throwaway Redis server, plus a plain connection for reading what they stored.
 * Joins are counted and capped across processes, and published frames reach the other process's
 * subscriber but not the sender. While Redis is away, joins are answered locally and publishes are
 * dropped; once the broker reconnects, it registers its members again. Every wait drives the one
 * shared io_context through runUntil.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis_broker.h"
#include "redis_server.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using relay::RedisBroker;
using relay::RedisUrl;
using relay::RoomBroker;
using Frames = std::vector<std::pair<std::string, std::string>>;

// Uses quickRedisOptions for the connection. An empty processId is passed on as given, and the
// last test shows the broker then makes a 32-character id of its own.
relay::RedisBrokerOptions quickBrokerOptions(std::string processId = {}) {
  relay::RedisBrokerOptions options;
  options.connection = quickRedisOptions();
  options.processId = std::move(processId);
  return options;
}

// One relay process's broker, with what it logged and what it delivered.
struct Process {
  Process(boost::asio::io_context& io, const std::string& url, relay::RedisBrokerOptions options = quickBrokerOptions())
      : broker(
            io, RedisUrl::parse(url), [this](const std::string& line) { log.push_back(line); }, std::move(options)) {
    broker.onDeliver([this](const std::string& room, const std::string& frame) { got.emplace_back(room, frame); });
  }
  std::size_t logged(const std::string& start) const {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
  std::vector<std::string> log;
  Frames got;
  // The broker is declared after log and got, so both exist before any callback given to it can
  // run, and the broker is destroyed before them.
  RedisBroker broker;
};

class RedisBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    a = std::make_unique<Process>(io, server.url(), quickBrokerOptions("aaaa"));
    b = std::make_unique<Process>(io, server.url(), quickBrokerOptions("bbbb"));
    // The inspecting connection is only created here; tests that read Redis call start() and wait
    // for up() first.
    redis = std::make_unique<relay::RedisConnection>(io, RedisUrl::parse(server.url()), quickRedisOptions());
  }

  // Runs the io_context until the answer arrives; on a timeout the failure is recorded and a
  // default answer is returned.
  RoomBroker::JoinAnswer join(Process& p, const std::string& room, const std::string& member, std::size_t max = 8) {
    std::optional<RoomBroker::JoinAnswer> answer;
    p.broker.join(room, member, max, [&](RoomBroker::JoinAnswer a) { answer = a; });
    EXPECT_TRUE(runUntil(io, [&] { return answer.has_value(); }));
    return answer.value_or(RoomBroker::JoinAnswer{});
  }
  // The member count of a shared answer, -1 for a full room, -2 for a local answer.
  long count(Process& p, const std::string& room, const std::string& member, std::size_t max = 8) {
    const auto answer = join(p, room, member, max);
    if (answer.local) return -2;
    return answer.peers ? static_cast<long>(*answer.peers) : -1;
  }
  // Waits until Redis has carried out what `p` sent before (a leave, a
  // registration after reconnecting): its commands are answered in order.
  void settle(Process& p) {
    const auto before = p.broker.state().published;
    p.broker.publish("settle", "-");
    ASSERT_TRUE(runUntil(io, [&] { return p.broker.state().published > before; }));
  }
  bool bothConnected() {
    return runUntil(io, [&] { return a->broker.state().connected && b->broker.state().connected; });
  }
  relay::RedisReply call(std::vector<std::string> args) {
    std::optional<relay::RedisReply> reply;
    redis->command(std::move(args), [&](const relay::RedisReply& r) { reply = r; });
    EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }));
    return reply.value_or(relay::RedisReply{});
  }

  TempHome home;
  RedisServer server{home.path()};
  boost::asio::io_context io;
  std::unique_ptr<Process> a, b;                  // two relay processes sharing the server
  std::unique_ptr<relay::RedisConnection> redis;  // to look at what they stored
};

TEST_F(RedisBrokerTest, JoinsAreCountedAndLimitedAcrossProcesses) {
  ASSERT_TRUE(bothConnected());
  // With a cap of two, a1 and b1 fill r, so b2 and a2 are refused whichever process they come
  // through.
  EXPECT_EQ(count(*a, "r", "a1", 2), 1);
  EXPECT_EQ(count(*b, "r", "b1", 2), 2);
  EXPECT_EQ(count(*b, "r", "b2", 2), -1);
  EXPECT_EQ(count(*a, "r", "a2", 2), -1);
  EXPECT_EQ(count(*a, "other", "a2", 2), 1);  // rooms are apart
  a->broker.leave("r", "a1");
  settle(*a);
  EXPECT_EQ(count(*b, "r", "b2", 2), 2);
  EXPECT_EQ(count(*b, "r", "b2", 2), 2);  // joining again is no second member

  // A process that ended without leaving: its member expired and is no longer counted.
  redis->start();
  ASSERT_TRUE(runUntil(io, [&] { return redis->up(); }));
  // The entry scored 1 belongs to another process id. The join on t removes it as expired, so a1
  // is counted alone under a cap of one, and ZRANGE shows only aaaa:a1, the process id and member
  // name joined by a colon.
  EXPECT_EQ(call({"ZADD", "deskwave:members:t", "1", "gone:x"}).integer, 1);
  EXPECT_EQ(count(*a, "t", "a1", 1), 1);
  EXPECT_EQ(call({"ZRANGE", "deskwave:members:t", "0", "-1"}).elements.size(), 1u);
  EXPECT_EQ(call({"ZRANGE", "deskwave:members:t", "0", "-1"}).elements[0].text, "aaaa:a1");
  const auto ttl = call({"PTTL", "deskwave:members:t"}).integer;
  EXPECT_GT(ttl, 20000);
  EXPECT_LE(ttl, 30000);
  EXPECT_TRUE(a->log == std::vector<std::string>{"redis: connected to " + RedisUrl::parse(server.url()).where()});
}

TEST_F(RedisBrokerTest, FramesReachTheOtherProcessesButNotTheSender) {
  ASSERT_TRUE(bothConnected());
  EXPECT_EQ(count(*a, "r", "a1"), 1);
  EXPECT_EQ(count(*b, "r", "b1"), 2);
  // Published at once after the join was answered: the subscription was already confirmed.
  a->broker.publish("r", "from a");
  ASSERT_TRUE(runUntil(io, [&] { return !b->got.empty(); }));
  b->broker.publish("r", "from b");
  ASSERT_TRUE(runUntil(io, [&] { return !a->got.empty(); }));
  // Each process's own frame reached its subscriber before the other's did.
  EXPECT_EQ(a->got, (Frames{{"r", "from b"}}));
  EXPECT_EQ(b->got, (Frames{{"r", "from a"}}));
  // Each process published one frame and delivered one, the other's, since its own publish is not
  // delivered back to it.
  EXPECT_EQ(a->broker.state().published, 1u);
  EXPECT_EQ(a->broker.state().delivered, 1u);
  EXPECT_EQ(b->broker.state().delivered, 1u);

  // B's last member leaves: it unsubscribes and the room counts one member.
  b->broker.leave("r", "b1");
  settle(*b);
  // Because b has unsubscribed from r, this frame never reaches b; b's next frame is the one in s.
  a->broker.publish("r", "after b left");
  EXPECT_EQ(count(*a, "r", "a2"), 2);
  EXPECT_EQ(count(*b, "s", "b1"), 1);
  EXPECT_EQ(count(*a, "s", "a1"), 2);
  a->broker.publish("s", "in s");
  ASSERT_TRUE(runUntil(io, [&] { return b->got.size() == 2; }));
  EXPECT_EQ(b->got[1], (std::pair<std::string, std::string>{"s", "in s"}));
  redis->start();
  ASSERT_TRUE(runUntil(io, [&] { return redis->up(); }));
  // NUMSUB answers with channel and count pairs, so element 1 is the subscriber count.
  EXPECT_EQ(call({"PUBSUB", "NUMSUB", "deskwave:room:r"}).elements[1].integer, 1);  // A alone
  EXPECT_EQ(call({"PUBSUB", "NUMSUB", "deskwave:room:s"}).elements[1].integer, 2);
}

TEST_F(RedisBrokerTest, WhileRedisIsAwayJoinsAreLocalAndAllComesBackAfter) {
  ASSERT_TRUE(bothConnected());
  EXPECT_GT(a->broker.state().roundTripSeconds, 0);
  EXPECT_EQ(count(*a, "r", "a1"), 1);
  EXPECT_EQ(count(*b, "r", "b1"), 2);
  a->broker.publish("r", "before");
  ASSERT_TRUE(runUntil(io, [&] { return b->got.size() == 1; }));

  const auto port = server.port();
  server.kill();
  ASSERT_TRUE(runUntil(io, [&] { return !a->broker.state().connected && !b->broker.state().connected; }));
  EXPECT_EQ(count(*a, "r", "a2"), -2);  // answered local, remembered
  a->broker.publish("r", "lost");
  // The publish made while disconnected is counted as dropped, not queued, and b never receives
  // "lost".
  EXPECT_EQ(a->broker.droppedPublishes(), 1u);

  ASSERT_TRUE(server.start(port));
  ASSERT_TRUE(bothConnected());
  settle(*a);
  settle(*b);
  // Every member was registered again: a1 and a2 from A, b1 from B.
  EXPECT_EQ(count(*a, "r", "a3"), 4);
  EXPECT_EQ(count(*b, "r", "b2"), 5);
  a->broker.publish("r", "after");
  ASSERT_TRUE(runUntil(io, [&] { return b->got.size() == 2; }));
  b->broker.publish("r", "back");
  ASSERT_TRUE(runUntil(io, [&] { return a->got.size() == 1; }));
  a->broker.publish("r", "again");
  ASSERT_TRUE(runUntil(io, [&] { return b->got.size() == 3; }));
  b->broker.publish("r", "end");
  ASSERT_TRUE(runUntil(io, [&] { return a->got.size() == 2; }));
  EXPECT_EQ(b->got, (Frames{{"r", "before"}, {"r", "after"}, {"r", "again"}}));
  EXPECT_EQ(a->got, (Frames{{"r", "back"}, {"r", "end"}}));

  // reconnects counts only the return after the kill, since the first connection is not a
  // reconnect.
  EXPECT_EQ(a->broker.state().reconnects, 1u);
  const auto where = RedisUrl::parse(server.url()).where();
  ASSERT_EQ(a->log.size(), 3u) << a->log.back();
  EXPECT_EQ(a->log[0], "redis: connected to " + where);
  EXPECT_EQ(a->log[1].rfind("redis: connection lost: ", 0), 0u) << a->log[1];
  EXPECT_NE(a->log[1].find("; retrying"), std::string::npos) << a->log[1];
  EXPECT_EQ(a->log[2], "redis: connected to " + where);
}

TEST_F(RedisBrokerTest, AMemberThatLeftWhileRedisWasAwayIsRemovedAfter) {
  ASSERT_TRUE(bothConnected());
  EXPECT_EQ(count(*a, "r", "a1"), 1);
  EXPECT_EQ(count(*b, "r", "b1"), 2);
  server.pause();  // the data stays
  ASSERT_TRUE(runUntil(io, [&] { return !a->broker.state().connected; }));
  // The leave is made while Redis cannot be reached. The broker carries it out after reconnecting,
  // so b2 finds only b1 and itself.
  a->broker.leave("r", "a1");
  server.resume();
  ASSERT_TRUE(bothConnected());
  settle(*a);
  EXPECT_EQ(count(*b, "r", "b2"), 2);
}

TEST(RedisBrokerSilentTest, AnUnansweringServerIsReportedOnceAndJoinsStayLocal) {
  boost::asio::io_context io;
  SilentListener listener(io);
  auto options = quickBrokerOptions();
  options.connection.connectTimeout = std::chrono::milliseconds(200);
  const auto url = "redis://127.0.0.1:" + std::to_string(listener.port());
  Process p(io, url, options);
  ASSERT_TRUE(runUntil(io, [&] { return listener.accepted() >= 6; }));  // both connections, three times
  // Three failed rounds of attempts produce a single log line, not one per attempt.
  EXPECT_EQ(p.log, std::vector<std::string>{"redis: cannot connect to " + RedisUrl::parse(url).where() +
                                            ": no answer within 0.2 s; retrying"});
  std::optional<RoomBroker::JoinAnswer> answer;
  p.broker.join("r", "m", 8, [&](RoomBroker::JoinAnswer a) { answer = a; });
  EXPECT_FALSE(answer.has_value());  // answered on the io_context, not inside the call
  ASSERT_TRUE(runUntil(io, [&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->local);
  p.broker.publish("r", "x");
  EXPECT_EQ(p.broker.droppedPublishes(), 1u);
  EXPECT_FALSE(p.broker.state().connected);
  EXPECT_EQ(p.broker.processId().size(), 32u);
  listener.close();
}

}  // namespace
}  // namespace deskwave::testing
