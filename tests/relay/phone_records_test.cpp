#include "relay/phone_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/p256_key.h"
#include "platform/text/base64.h"
#include "relay/relay_wire.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;

// The index of each alternative of wire::Payload, by name, for readable tables.
enum Kind {
  ack,
  reply,
  prompt,
  caps,
  permAnswer,
  attach,
  pushSubscribe,
  pushUnsubscribe,
  chunk,
  malformed,
  unknown,
};

std::string subscribeRecord(const std::string& endpoint, const std::string& p256dh, const std::string& auth) {
  return R"({"pushSubscribe":{"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + p256dh + R"(","auth":")" + auth +
         R"("}}})";
}

// Every new record is told apart by its own key, after acknowledgements,
// replies and prompts, which keep their order; a record of the new kinds that
// is not well formed is dropped as malformed, never read as something else.
TEST(PhoneRecordsTest, EachRecordIsRecognisedByItsOwnKeyAfterTheOlderOnes) {
  const auto browserKey = base64UrlEncode(P256KeyPair::generate()->publicKey());
  const auto secret = base64UrlEncode(std::string(16, 'k'));
  const std::pair<std::string, Kind> cases[] = {
      // The older records keep their place, whatever else they carry.
      {R"({"ackId":"A","caps":["perms"]})", ack},
      {R"({"ackId":"","chunks":true,"permAnswer":"P","decision":"allow"})", ack},
      {R"({"id":"1","target":"c","text":"x","role":"user","attach":{"id":"Z"}})", reply},
      {R"({"target":"cursor","text":"hi","pushUnsubscribe":"https://push.example/1"})", prompt},
      {R"({"tabs":["Cursor"]})", unknown},
      {R"({"desktopCaps":["chunks"]})", unknown},
      // The new ones.
      {R"({"caps":[]})", caps},
      {R"({"caps":["chunks","perms","status","attach","push","later"]})", caps},
      {R"({"permAnswer":"ID-1","decision":"__other__:use tabs"})", permAnswer},
      {R"({"attach":{"id":"A1","target":"Claude","text":"","images":[]}})", attach},
      {R"({"attach":{"id":"A1","target":"Claude"}})", attach},  // answered with an error, see below
      {subscribeRecord("https://push.example/sub/1", browserKey, secret), pushSubscribe},
      {R"({"pushUnsubscribe":"https://push.example/sub/1"})", pushUnsubscribe},
      {R"({"chunkOf":"A1","index":1,"count":2,"piece":"xyz"})", chunk},
      // Malformed.
      {R"({"caps":"perms"})", malformed},
      {R"({"caps":["perms",1]})", malformed},
      {R"({"permAnswer":"ID-1"})", malformed},
      {R"({"permAnswer":7,"decision":"allow"})", malformed},
      {R"({"attach":[]})", malformed},
      {R"({"attach":{"target":"Claude","text":"","images":[]}})", malformed},
      {R"({"attach":{"id":"","target":"Claude","text":"","images":[]}})", malformed},
      {R"({"pushSubscribe":{"endpoint":"https://push.example/1"}})", malformed},
      {subscribeRecord("http://push.example/sub/1", browserKey, secret), malformed},
      {subscribeRecord("https://push.example/sub/1", browserKey.substr(4), secret), malformed},
      {subscribeRecord("https://push.example/sub/1", browserKey, base64UrlEncode(std::string(15, 'k'))), malformed},
      {R"({"pushUnsubscribe":{"endpoint":"https://push.example/1"}})", malformed},
      {R"({"chunkOf":"A1","index":2,"count":2,"piece":"xyz"})", malformed},
      {R"({"chunkOf":"A1","index":-1,"count":2,"piece":"xyz"})", malformed},
  };
  for (const auto& [plaintext, kind] : cases) EXPECT_EQ(wire::classify(plaintext).index(), kind) << plaintext;

  const auto malformedCaps = std::get<wire::Malformed>(wire::classify(R"({"caps":"perms"})"));
  EXPECT_EQ(malformedCaps.what, "caps record: \"caps\" is not a list");
}

TEST(PhoneRecordsTest, RecordsCarryWhatThePhoneSent) {
  const auto c = std::get<wire::Caps>(wire::classify(R"({"caps":["status","perms","status"]})"));
  EXPECT_THAT(c.names, ElementsAre("perms", "status"));

  const auto answer = std::get<wire::PermAnswer>(wire::classify(R"({"permAnswer":"ID-1","decision":"deny"})"));
  EXPECT_EQ(answer.id, "ID-1");
  EXPECT_EQ(answer.decision, "deny");

  const auto digest = sha256Hex("png bytes");
  const auto record = std::get<wire::Attach>(
      wire::classify(R"({"attach":{"id":"A1","target":"Claude","text":"look","images":[{"name":"a.png","b64":")" +
                     base64Encode(std::string_view("png bytes")) + R"(","sha256":")" + digest + R"("}]}})"));
  EXPECT_EQ(record.id, "A1");
  EXPECT_EQ(record.target, "Claude");
  EXPECT_EQ(record.text, "look");
  ASSERT_EQ(record.images.size(), 1u);
  EXPECT_EQ(record.images[0].name, "a.png");
  EXPECT_EQ(record.images[0].sha256, digest);
  EXPECT_EQ(record.error, "");

  // The id is read even when the rest is not, so that the phone hears why.
  const auto broken = std::get<wire::Attach>(wire::classify(
      R"({"attach":{"id":"A2","target":"Claude","text":"x","images":[{"name":"a.png","b64":"","sha256":"AB"}]}})"));
  EXPECT_EQ(broken.id, "A2");
  EXPECT_EQ(broken.error, "image 1: \"sha256\" is not 64 lower-case hex digits");
  EXPECT_TRUE(broken.images.empty());
}

TEST(PhoneRecordsTest, ImagesMustBeStrictBase64OfTheBytesTheirDigestNames) {
  const std::string bytes = "\x89PNG\r\n\x1a\n";
  const auto good = wire::AttachImage{"a.png", base64Encode(bytes), sha256Hex(bytes)};
  const auto wrapped = wire::AttachImage{"b.png", good.b64.substr(0, 4) + "\n" + good.b64.substr(4), good.sha256};
  const auto other = wire::AttachImage{"c.png", base64Encode(std::string_view("other")), good.sha256};
  const std::pair<std::vector<wire::AttachImage>, std::string> cases[] = {
      {{}, ""},
      {{good, good}, ""},
      {{good, wrapped}, "image 2 (b.png) is not valid Base64"},
      {{other, good}, "image 1 (c.png) does not match its SHA-256"},
  };
  for (const auto& [images, error] : cases) EXPECT_EQ(wire::checkAttachImages(images), error) << error;
}

TEST(PhoneRecordsTest, DesktopRecordsAreCompactJson) {
  EXPECT_EQ(wire::encodeDesktopCaps({"chunks", "perms"}, std::nullopt), R"({"desktopCaps":["chunks","perms"]})");
  EXPECT_EQ(wire::encodeDesktopCaps({"push"}, "BKey"), R"({"desktopCaps":["push"],"vapidKey":"BKey"})");
  EXPECT_EQ(wire::encodePermsPayload(R"([{"id":"1"}])"), R"({"perms":[{"id":"1"}]})");
  EXPECT_EQ(wire::encodeStatusPayload("{}"), R"({"status":{}})");
  EXPECT_EQ(wire::encodeReceived("A1"), R"({"received":"A1"})");
  EXPECT_EQ(wire::encodeReceived("A1", "bad"), R"({"error":"bad","received":"A1"})");
}

}  // namespace
}  // namespace deskwave::testing
