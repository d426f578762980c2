/*
 * Exercises RedisConnection against a real redis-server that the fixture starts fresh for each
 * test, plus a listener that never answers. Watched wraps one connection and records every
 * reported state change as "up" or "down: " followed by the reason. The fixture's call helper
 * sends one command and then drives the shared io_context through runUntil until the reply
 * callback has fired. The tests cover pipelined replies and their order, authentication and
 * database selection, a lost or silent server with reconnects, publish/subscribe delivery and TLS
 * certificate checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "redis_connection.h"
#include "redis_server.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using relay::RedisConnection;
using relay::RedisReply;
using relay::RedisUrl;
using Type = RedisReply::Type;

// One connection and the state changes it reported.
struct Watched {
  // The URL is parsed here, so a bad URL throws before any connection exists; the state callback
  // is registered before start() so that the first change is also recorded.
  Watched(boost::asio::io_context& io, const std::string& url, relay::RedisOptions options = quickRedisOptions())
      : connection(io, RedisUrl::parse(url), std::move(options)) {
    // The callback captures this, so a Watched has to stay where it was constructed for as long as
    // its connection can report changes.
    connection.onStateChange(
        [this](bool up, const std::string& why) { changes.push_back((up ? "up" : "down: ") + why); });
  }
  RedisConnection connection;
  std::vector<std::string> changes;
};

class RedisConnectionTest : public ::testing::Test {
 protected:
  // Tests that need other server options call start again, which kills this default server and
  // picks a new port, so their URLs must be built after that call.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Runs `args` and waits for its reply.
  RedisReply call(RedisConnection& connection, std::vector<std::string> args) {
    std::optional<RedisReply> reply;
    connection.command(std::move(args), [&](const RedisReply& r) { reply = r; });
    EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }));
    // If runUntil gives up after its default 10 s, the EXPECT above records the failure and the
    // caller gets a link error reading "no reply" instead of an empty optional.
    return reply.value_or(RedisReply::linkError("no reply"));
  }

  TempHome home;
  RedisServer server{home.path()};
  boost::asio::io_context io;
};

// All commands are queued before any reply is read, so the connection must match pipelined replies
// to their callbacks strictly in sending order.
TEST_F(RedisConnectionTest, PipelinedCommandsAreAnsweredInOrderWithTheirErrors) {
  Watched w(io, server.url());
  w.connection.start();
  ASSERT_TRUE(runUntil(io, [&] { return w.connection.up(); }));
  EXPECT_GT(w.connection.roundTripSeconds(), 0);

  // A value of 3 MiB + 7 bytes cannot arrive in a single read, so both writing and parsing the
  // bulk string have to carry on across partial buffers.
  const std::string large(3 * 1024 * 1024 + 7, 'x');  // many reads and writes
  std::vector<RedisReply> replies;
  auto keep = [&](const RedisReply& r) { replies.push_back(r); };
  w.connection.command({"SET", "text", "one\r\ntwo"}, keep);
  w.connection.command({"NOSUCHCOMMAND"}, keep);
  for (int i = 0; i < 200; ++i) w.connection.command({"INCR", "n"}, keep);
  w.connection.command({"LPUSH", "text", "x"}, keep);
  w.connection.command({"GET", "missing"}, keep);
  w.connection.command({"SET", "large", large}, keep);
  w.connection.command({"GET", "large"}, keep);
  w.connection.command({"MGET", "text", "missing"}, keep);
  // 207 = SET + unknown command + 200 INCR + LPUSH + GET + SET + GET + MGET, which puts the LPUSH
  // reply at index 202 and the MGET reply at 206.
  ASSERT_TRUE(runUntil(io, [&] { return replies.size() == 207; }));

  EXPECT_EQ(replies[0].type, Type::Status);
  EXPECT_EQ(replies[0].text, "OK");
  EXPECT_TRUE(replies[1].isError());
  // fromLink false marks an error that the server sent, as opposed to one made by the connection
  // because the link failed.
  EXPECT_FALSE(replies[1].fromLink);
  EXPECT_NE(replies[1].text.find("unknown command"), std::string::npos);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(replies[2 + i].type, Type::Integer);
    EXPECT_EQ(replies[2 + i].integer, i + 1);
  }
  EXPECT_TRUE(replies[202].isError());
  EXPECT_NE(replies[202].text.find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(replies[203].type, Type::Nil);
  EXPECT_EQ(replies[204].text, "OK");
  EXPECT_EQ(replies[205].type, Type::String);
  EXPECT_EQ(replies[205].text, large);
  ASSERT_EQ(replies[206].type, Type::Array);
  ASSERT_EQ(replies[206].elements.size(), 2u);
  EXPECT_EQ(replies[206].elements[0].text, "one\r\ntwo");
  EXPECT_EQ(replies[206].elements[1].type, Type::Nil);
  // One "up" and nothing else shows the unknown command and the WRONGTYPE error did not disturb
  // the link.
  EXPECT_EQ(w.changes, std::vector<std::string>{"up"});
}

TEST_F(RedisConnectionTest, SignsInAndSelectsTheDatabase) {
  // Port 0 picks a new free port, which is why the URLs below read server.port() only after this
  // restart.
  ASSERT_TRUE(server.start(0, {"--requirepass", "topsecret", "--user", "alice", "on", ">wonder", "~*", "&*", "+@all"}));
  const auto at = [&](const std::string& credentials, const std::string& rest) {
    return "redis://" + credentials + "127.0.0.1:" + std::to_string(server.port()) + rest;
  };
  // "/3" selects database 3 after sign-in; an empty user before ':' signs in with the password
  // alone, and the last URL sends no credentials.
  Watched alice(io, at("alice:wonder@", "/3"));
  Watched byPassword(io, at(":topsecret@", ""));
  Watched wrong(io, at(":guess@", ""));
  Watched anonymous(io, at("", ""));
  for (auto* w : {&alice, &byPassword, &wrong, &anonymous}) w->connection.start();
  // The two failing connections never come up, so the wait is for each of them to report its first
  // change.
  ASSERT_TRUE(runUntil(io, [&] {
    return alice.connection.up() && byPassword.connection.up() && !wrong.changes.empty() && !anonymous.changes.empty();
  }));
  EXPECT_EQ(call(alice.connection, {"SET", "where", "three"}).text, "OK");
  EXPECT_EQ(call(alice.connection, {"ACL", "WHOAMI"}).text, "alice");
  // The key was set in database 3, so the password-only connection, still on database 0, does not
  // see it until its SELECT.
  EXPECT_EQ(call(byPassword.connection, {"GET", "where"}).type, Type::Nil);  // database 0
  EXPECT_EQ(call(byPassword.connection, {"SELECT", "3"}).text, "OK");
  EXPECT_EQ(call(byPassword.connection, {"GET", "where"}).text, "three");

  // Exactly one change is expected even though the connection keeps retrying after the refusal.
  ASSERT_EQ(wrong.changes.size(), 1u);
  EXPECT_NE(wrong.changes[0].find("down: AUTH refused"), std::string::npos) << wrong.changes[0];
  ASSERT_EQ(anonymous.changes.size(), 1u);
  EXPECT_NE(anonymous.changes[0].find("NOAUTH"), std::string::npos) << anonymous.changes[0];
  EXPECT_FALSE(wrong.connection.up());
  // While the link is down the command is not sent; it is answered at once with an error flagged
  // as coming from the link.
  const auto refused = call(wrong.connection, {"PING"});
  EXPECT_TRUE(refused.isError());
  EXPECT_TRUE(refused.fromLink);
}

TEST_F(RedisConnectionTest, ALostLinkAnswersWhatWaitedAndComesBack) {
  auto patient = quickRedisOptions();
  // BLPOP with a timeout of 0 blocks indefinitely, so a 0.5 s reply timeout would drop the link
  // before the server is killed.
  patient.replyTimeout = std::chrono::seconds(60);  // BLPOP below waits for ever
  Watched w(io, server.url(), patient);
  Watched observer(io, server.url());
  w.connection.start();
  observer.connection.start();
  ASSERT_TRUE(runUntil(io, [&] { return w.connection.up() && observer.connection.up(); }));

  std::vector<RedisReply> waited;
  w.connection.command({"BLPOP", "nothing", "0"}, [&](const RedisReply& r) { waited.push_back(r); });
  w.connection.command({"PING"}, [&](const RedisReply& r) { waited.push_back(r); });
  // Polling the server's client list through a second connection makes sure the BLPOP, and
  // therefore the PING queued behind it, reached the server before it is killed.
  ASSERT_TRUE(runUntil(io, [&] {
    return call(observer.connection, {"CLIENT", "LIST"}).text.find("cmd=blpop") != std::string::npos;
  }));
  // The port is kept so the server can come back where the connection keeps retrying.
  const auto port = server.port();
  server.kill();
  ASSERT_TRUE(runUntil(io, [&] { return waited.size() == 2; }));
  for (const auto& r : waited) {
    EXPECT_TRUE(r.isError());
    EXPECT_TRUE(r.fromLink);
    EXPECT_EQ(r.text.rfind("connection lost", 0), 0u) << r.text;
  }
  EXPECT_FALSE(w.connection.up());
  // The changes so far are the first "up" and one "down: " for the loss.
  ASSERT_EQ(w.changes.size(), 2u);
  EXPECT_EQ(w.changes[1].rfind("down: ", 0), 0u);

  ASSERT_TRUE(server.start(port));
  ASSERT_TRUE(runUntil(io, [&] { return w.connection.up(); }));
  EXPECT_EQ(call(w.connection, {"PING"}).text, "PONG");
  EXPECT_EQ(w.connection.reconnects(), 1u);
  // Refused connections while it was away were not reported one by one.
  ASSERT_EQ(w.changes.size(), 3u);
  EXPECT_EQ(w.changes[2], "up");
}

// A SIGSTOPped server still has its connections accepted by the kernel but sends nothing, so only
// the reply timeout can notice it.
TEST_F(RedisConnectionTest, AServerThatStopsAnsweringIsDroppedAndRetried) {
  Watched w(io, server.url());
  w.connection.start();
  ASSERT_TRUE(runUntil(io, [&] { return w.connection.up(); }));
  std::optional<RedisReply> reply;
  server.pause();
  w.connection.command({"GET", "anything"}, [&](const RedisReply& r) { reply = r; });
  ASSERT_TRUE(runUntil(io, [&] { return !w.connection.up(); }));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->fromLink);
  ASSERT_EQ(w.changes.size(), 2u);
  // 0.5 s is the replyTimeout set by quickRedisOptions.
  EXPECT_NE(w.changes[1].find("no reply within 0.5 s"), std::string::npos) << w.changes[1];
  server.resume();
  ASSERT_TRUE(runUntil(io, [&] { return w.connection.up(); }));
  EXPECT_EQ(call(w.connection, {"PING"}).text, "PONG");
}

// Because this listener accepts but never replies, the connection never comes up, so its first and
// only change is a "down".
TEST(RedisSilentServerTest, AListenerThatNeverAnswersIsRetriedAndReportedOnce) {
  boost::asio::io_context io;
  SilentListener listener(io);
  auto options = quickRedisOptions();
  options.connectTimeout = std::chrono::milliseconds(200);
  Watched w(io, "redis://127.0.0.1:" + std::to_string(listener.port()), options);
  w.connection.start();
  // Three accepted connections prove the connection keeps retrying after each 200 ms connect
  // timeout.
  ASSERT_TRUE(runUntil(io, [&] { return listener.accepted() >= 3; }));
  EXPECT_FALSE(w.connection.up());
  ASSERT_EQ(w.changes.size(), 1u);
  EXPECT_EQ(w.changes[0], "down: no answer within 0.2 s");
  listener.close();
}

TEST_F(RedisConnectionTest, ASubscriberGetsTheMessagesOfItsChannelsOnly) {
  Watched publisher(io, server.url());
  Watched subscriber(io, server.url());
  std::vector<std::pair<std::string, std::string>> messages;
  subscriber.connection.onMessage(
      [&](const std::string& channel, const std::string& payload) { messages.emplace_back(channel, payload); });
  publisher.connection.start();
  subscriber.connection.start();
  ASSERT_TRUE(runUntil(io, [&] { return publisher.connection.up() && subscriber.connection.up(); }));

  const auto confirmation = call(subscriber.connection, {"SUBSCRIBE", "a"});
  ASSERT_EQ(confirmation.type, Type::Array);
  EXPECT_EQ(confirmation.elements[0].text, "subscribe");
  // The third element of a subscribe confirmation is the number of channels now subscribed: 2
  // after "a" and "b".
  EXPECT_EQ(call(subscriber.connection, {"SUBSCRIBE", "b"}).elements[2].integer, 2);
  // A message reaches the subscriber before PUBLISH is answered; the
  // subscriber's own PING reply after that marks it as read.
  EXPECT_EQ(call(publisher.connection, {"PUBLISH", "a", "first"}).integer, 1);
  // No connection subscribes to "c", so PUBLISH reports 0 receivers.
  EXPECT_EQ(call(publisher.connection, {"PUBLISH", "c", "elsewhere"}).integer, 0);
  EXPECT_EQ(call(subscriber.connection, {"PING"}).type, Type::Array);  // ["pong", ""] in subscriber mode
  EXPECT_EQ(call(subscriber.connection, {"UNSUBSCRIBE", "a"}).elements[0].text, "unsubscribe");
  EXPECT_EQ(call(publisher.connection, {"PUBLISH", "a", "unheard"}).integer, 0);
  // The explicit length of 7 keeps the embedded NUL, so the payload must be passed as bytes and
  // not cut at the first zero.
  EXPECT_EQ(call(publisher.connection, {"PUBLISH", "b", std::string("bin\0ary", 7)}).integer, 1);
  // The reply is unused; it only makes sure the earlier message has been read before the check
  // below.
  call(subscriber.connection, {"PING"});
  const std::vector<std::pair<std::string, std::string>> expected{{"a", "first"}, {"b", std::string("bin\0ary", 7)}};
  // The subscribe and unsubscribe confirmations came back as command replies, so the message
  // callback saw just the two published payloads.
  EXPECT_EQ(messages, expected);
  // Its link checks kept working in subscriber mode.
  EXPECT_TRUE(subscriber.connection.up());
  EXPECT_EQ(subscriber.changes, std::vector<std::string>{"up"});
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl tool.
bool makeCertificate(const std::filesystem::path& folder) {
  const auto command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST_F(RedisConnectionTest, TlsIsVerifiedAgainstTheGivenCertificates) {
  ASSERT_TRUE(makeCertificate(home.path()));
  const auto cert = (home.path() / "cert.pem").string();
  // With the last argument true the server listens with TLS only, and "--tls-auth-clients no"
  // means clients need no certificate of their own.
  ASSERT_TRUE(server.start(
      0, {"--tls-cert-file", cert, "--tls-key-file", (home.path() / "key.pem").string(), "--tls-auth-clients", "no"},
      true));
  const auto port = std::to_string(server.port());
  auto trusting = quickRedisOptions();
  trusting.caFile = cert;
  Watched byAddress(io, "rediss://127.0.0.1:" + port, trusting);
  Watched byName(io, "rediss://localhost:" + port, trusting);
  Watched untrusting(io, "rediss://127.0.0.1:" + port);
  Watched plain(io, "redis://127.0.0.1:" + port);
  for (auto* w : {&byAddress, &byName, &untrusting, &plain}) w->connection.start();
  ASSERT_TRUE(runUntil(io, [&] {
    return byAddress.connection.up() && byName.connection.up() && !untrusting.changes.empty() && !plain.changes.empty();
  }));
  EXPECT_EQ(call(byAddress.connection, {"SET", "k", "v"}).text, "OK");
  EXPECT_EQ(call(byName.connection, {"GET", "k"}).text, "v");
  ASSERT_EQ(untrusting.changes.size(), 1u);
  EXPECT_NE(untrusting.changes[0].find("certificate verify failed"), std::string::npos) << untrusting.changes[0];
  EXPECT_FALSE(plain.connection.up());

  auto badCa = quickRedisOptions();
  badCa.caFile = (home.path() / "missing.pem").string();
  // An unreadable CA file is rejected in the constructor with a runtime_error, before start() is
  // ever called.
  EXPECT_THROW(RedisConnection(io, RedisUrl::parse("rediss://127.0.0.1:" + port), badCa), std::runtime_error);
}

}  // namespace
}  // namespace deskwave::testing
