// The controller with the real relay client over a scripted connection: what
// a phone in the room receives, and what its records do on this computer.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/controller_fixture.h"
#include "delivery/web_push_browser.h"
#include "delivery/web_push_sender.h"
#include "platform/crypto/crypto.h"
#include "platform/text/base64.h"
#include "relay/fake_websocket.h"
#include "relay/relay_wire.h"
#include "relay/websocket_relay_client.h"
#include "support/fake_http_client.h"
#include "support/memory_secret_store.h"

namespace deskwave::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RelayPhoneTest : public ControllerTest {
 protected:
  RelayPhoneTest() {
    settings->setString(keys::relayPin, "Blue-Heron-4711");
    relayInUse = client;
  }

  // The bridge started, joined, with the phone in the room and nothing sent yet.
  std::shared_ptr<FakeWebSocketTask> phoneInRoom() {
    started();
    time->runUntilIdle();
    key = *controller->pairing().symmetricKey();
    auto task = transport->tasks.back();
    EXPECT_TRUE(task->deliver(R"({"type":"joined","peers":2})"));
    time->runUntilIdle();
    return task;
  }

  void phoneSays(FakeWebSocketTask& task, const std::string& plaintext) {
    ASSERT_TRUE(task.deliver(R"({"type":"message","data":")" + wire::seal(key, plaintext) + "\"}"));
    time->runUntilIdle();
  }

  // The payloads sent as "message" envelopes since the last call, opened.
  std::vector<std::string> received(FakeWebSocketTask& task) {
    std::vector<std::string> out;
    for (const auto& text : task.sent) {
      auto msg = wire::decodeInbound(text);
      if (msg && msg->type == "message") out.push_back(std::get<std::string>(wire::open(key, *msg->data)));
    }
    task.sent.clear();
    return out;
  }

  std::shared_ptr<FakeWebSocketClient> transport = std::make_shared<FakeWebSocketClient>();
  std::shared_ptr<WebSocketRelayClient> client =
      WebSocketRelayClient::create(runtime, transport, "ws://relay.test", log, {}, [](const std::string&) {});
  SymmetricKey key{};
};

// A phone that never says what it understands (the original phone app)
// receives the tool list and the replies, as ever, and nothing new; and no
// snapshot is even built for it.
TEST_F(RelayPhoneTest, APhoneThatNeverSaysWhatItUnderstandsGetsOnlyTabsAndReplies) {
  server->permPoll = R"([{"id":"P","tool":"Bash","detail":"ls","target":"Claude","options":[]}])";
  server->status = R"({"Claude":{"activity":"Thinking","since":5}})";
  auto task = phoneInRoom();
  const auto reply = controller->outbox().add("cursor", "done", "assistant");
  phoneSays(*task, wire::encodeAckPayload("", true));
  phoneSays(*task, wire::encodePromptPayload("__apns_token__", "tok|production"));
  server->permPoll = "[]";
  time->advance(Seconds(10));

  const auto tabs = wire::encodeTabsPayload({"Cursor", "Codex"});
  const auto replyRecord = wire::encodeResponsePayload(reply);
  const auto sent = received(*task);
  EXPECT_THAT(sent, Contains(tabs));
  EXPECT_THAT(sent, Contains(replyRecord));
  for (const auto& payload : sent) EXPECT_TRUE(payload == tabs || payload == replyRecord) << payload;
  EXPECT_EQ(server->bodyReads, 0) << "no snapshot is built for a phone that did not ask";
}

// A phone that asks gets the permission list and the activity at once and
// then only when either changes (checked every second); a new capabilities
// record gets both again; once it is gone nothing is built any more.
TEST_F(RelayPhoneTest, APhoneThatAsksGetsPermsAndStatusWhenTheyChange) {
  server->permPoll = "[]";
  server->status = R"({"Claude":{"activity":"Thinking","since":5}})";
  auto task = phoneInRoom();
  received(*task);
  phoneSays(*task, R"({"caps":["chunks","perms","status","attach"]})");
  EXPECT_THAT(received(*task), ElementsAre(R"({"desktopCaps":["chunks","perms","status","attach"]})", R"({"perms":[]})",
                                           R"({"status":{"Claude":{"activity":"Thinking","since":5}}})"));

  time->advance(Seconds(5));
  EXPECT_THAT(received(*task), IsEmpty()) << "nothing changed";

  server->permPoll = R"([{"id":"P","tool":"Question","detail":"Which?","target":"Claude","options":[]}])";
  time->advance(Seconds(1));
  EXPECT_THAT(
      received(*task),
      ElementsAre(R"({"perms":[{"id":"P","tool":"Question","detail":"Which?","target":"Claude","options":[]}]})"));
  server->status = "{}";
  time->advance(Seconds(1));
  EXPECT_THAT(received(*task), ElementsAre(R"({"status":{}})"));

  phoneSays(*task, R"({"caps":["status"]})");
  EXPECT_THAT(received(*task),
              ElementsAre(R"({"desktopCaps":["chunks","perms","status","attach"]})", R"({"status":{}})"))
      << "a capabilities record gets what it asks for again, changed or not";

  ASSERT_TRUE(task->deliver(R"({"type":"peer_left"})"));
  time->runUntilIdle();
  const auto reads = server->bodyReads;
  server->status = R"({"Codex":{"activity":"Thinking","since":9}})";
  time->advance(Seconds(5));
  EXPECT_EQ(server->bodyReads, reads) << "no work once the phone is gone";
  EXPECT_THAT(received(*task), IsEmpty());
}

// An answer over the relay does what "/perm-answer" does: the decision is
// recorded and Claude's on-screen prompt is answered.
TEST_F(RelayPhoneTest, AnAnswerIsRecordedAndActsOnClaudesPrompt) {
  auto task = phoneInRoom();
  desktop->clearEvents();
  phoneSays(*task, R"({"permAnswer":"P-1","decision":"deny"})");
  time->advance(Seconds(2));
  EXPECT_THAT(server->permAnswers, ElementsAre(Pair("P-1", "deny")));
  EXPECT_THAT(desktop->eventTexts("activate "), ElementsAre("activate Claude"));
  EXPECT_THAT(desktop->eventTexts("key "), ElementsAre("key Escape"));
}

// Images over the relay are saved and pasted as "/attach" does, once per id,
// and each record is answered.
TEST_F(RelayPhoneTest, ImagesArriveAsTheLocalLinkDeliversThemOncePerId) {
  const std::string png = "\x89PNG data";
  const auto record =
      nlohmann::json{{"attach",
                      {{"id", "A1"},
                       {"target", "claude"},
                       {"text", ""},
                       {"images", {{{"name", "shot 1.png"}, {"b64", base64Encode(png)}, {"sha256", sha256Hex(png)}}}}}}}
          .dump();
  auto task = phoneInRoom();
  received(*task);
  echoed.clear();
  phoneSays(*task, record);
  phoneSays(*task, record);
  EXPECT_THAT(received(*task), ElementsAre(R"({"received":"A1"})", R"({"received":"A1"})"));
  EXPECT_THAT(logged(), ElementsAre("\U0001F4CE ATTACH via INTERNET relay \u2192 claude, 1 image(s)"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime.clock->now().time_since_epoch());
  const auto name = std::to_string(seconds.count()) + "-shot_1.png";
  const auto folder = home.path() / "Deskwave" / "attachments";
  EXPECT_EQ(std::filesystem::file_size(folder / name), png.size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  time->advance(Seconds(2));
  EXPECT_THAT(claudeApp->composer->pastedImages, ElementsAre(name));
}

// A browser that asks for notifications is told this desktop's VAPID key, and
// its subscription reaches the Web Push sender (and leaves it again).
TEST_F(RelayPhoneTest, ABrowsersPushSubscriptionReachesTheWebPushSender) {
  webPush = WebPushSender::create(settings, std::make_shared<MemorySecretStore>(), std::make_shared<FakeHttpClient>(),
                                  runtime, "mailto:ops@deskwave.test", [](std::string_view) {});
  auto task = phoneInRoom();
  received(*task);
  phoneSays(*task, R"({"caps":["push"]})");
  const auto key = webPush->vapidPublicKey();
  ASSERT_FALSE(key.empty());
  EXPECT_THAT(
      received(*task),
      ElementsAre(
          nlohmann::json{{"desktopCaps", {"chunks", "perms", "status", "attach", "push"}}, {"vapidKey", key}}.dump()));

  const auto browser = BrowserSubscription::make("https://push.example.test/send/1");
  phoneSays(*task, nlohmann::json{{"pushSubscribe",
                                   {{"endpoint", browser.endpoint},
                                    {"keys", {{"p256dh", browser.p256dh()}, {"auth", browser.authText()}}}}}}
                       .dump());
  ASSERT_EQ(webPush->subscriptions().size(), 1U);
  EXPECT_EQ(webPush->subscriptions()[0].endpoint, browser.endpoint);
  EXPECT_EQ(webPush->subscriptions()[0].p256dh, browser.p256dh());

  phoneSays(*task, nlohmann::json{{"pushUnsubscribe", browser.endpoint}}.dump());
  EXPECT_THAT(webPush->subscriptions(), IsEmpty());
}

}  // namespace
}  // namespace deskwave::testing
