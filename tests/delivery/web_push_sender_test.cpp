#include "delivery/web_push_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/fan_out_push_sender.h"
#include "delivery/web_push_browser.h"
#include "platform/runtime/virtual_time.h"
#include "platform/store/memory_settings_store.h"
#include "platform/text/text.h"
#include "support/fake_http_client.h"
#include "support/memory_secret_store.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kContact = "mailto:ops@deskwave.test";

std::string headerOf(const HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return {};
}

std::vector<std::string> endpointsOf(const WebPushSender& sender) {
  std::vector<std::string> out;
  for (const auto& subscription : sender.subscriptions()) out.push_back(subscription.endpoint);
  return out;
}

// A secret store whose writes never stick, as a locked or broken keyring.
class ForgetfulSecretStore final : public SecretStore {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void set(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

class WebPushSenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<WebPushSender> makeSender(std::shared_ptr<SecretStore> store = nullptr) {
    return WebPushSender::create(settings, store ? store : secrets, http, time->runtime(), kContact,
                                 [this](std::string_view line) { logs.emplace_back(line); });
  }

  BrowserSubscription subscribe(WebPushSender& sender, const std::string& endpoint) {
    auto browser = BrowserSubscription::make(endpoint);
    EXPECT_TRUE(sender.subscribe(browser.endpoint, browser.p256dh(), browser.authText()));
    return browser;
  }

  std::size_t logsContaining(const std::string& text) const {
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
  }

  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::vector<std::string> logs;
};

TEST_F(WebPushSenderTest, EachSubscriptionGetsAnEncryptedSignedPost) {
  auto sender = makeSender();
  const auto phone = subscribe(*sender, "https://push.one.test/send/abc");
  const auto tablet = subscribe(*sender, "https://push.two.test:8443/wpush/v2/xyz?x=1");
  sender->send("Claude", "All tests pass.", false);

  ASSERT_THAT(http->requests, SizeIs(2));
  for (const auto& [request, browser, origin] :
       {std::tuple{http->requests[0], phone, std::string("https://push.one.test")},
        std::tuple{http->requests[1], tablet, std::string("https://push.two.test:8443")}}) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, browser.endpoint);
    EXPECT_EQ(headerOf(request, "TTL"), "86400");
    EXPECT_EQ(headerOf(request, "Content-Encoding"), "aes128gcm");
    EXPECT_EQ(headerOf(request, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerOf(request, "Urgency"), "high");
    std::string signer;
    EXPECT_EQ(vapidProblem(headerOf(request, "Authorization"), origin, time->clock()->now(), &signer), "");
    EXPECT_EQ(signer, sender->vapidPublicKey());
    ASSERT_TRUE(request.body);
    const auto message = browser.open(*request.body);
    ASSERT_TRUE(message) << "the browser cannot decrypt the push";
    EXPECT_EQ(
        nlohmann::json::parse(*message),
        (nlohmann::json{{"title", "Claude"}, {"body", "All tests pass."}, {"target", "Claude"}, {"kind", "reply"}}));
  }
  // Another browser's keys do not open it.
  EXPECT_FALSE(tablet.open(*http->requests[0].body));
}

TEST_F(WebPushSenderTest, PayloadKindAndCutBody) {
  for (const auto& [kind, name] : {std::pair{PushKind::reply, "reply"}, std::pair{PushKind::question, "question"},
                                   std::pair{PushKind::permission, "permission"}}) {
    const auto payload = nlohmann::json::parse(WebPushSender::payloadFor("Claude", "Which file?", kind));
    EXPECT_EQ(payload["kind"], name);
    EXPECT_EQ(payload["target"], "Claude");
  }

  // Bodies far over one message, of one-, two- and four-byte characters and
  // of characters JSON escapes: cut at a character boundary to fit.
  for (const std::string& unit : std::vector<std::string>{"a", "é", "😀", "\"", "\x01"}) {
    std::string body;
    for (int i = 0; i < 5000; ++i) body += unit;
    const auto payload = WebPushSender::payloadFor("Cursor", body, PushKind::reply);
    EXPECT_LE(payload.size(), kWebPushMaxPlaintext) << unit;
    const auto json = nlohmann::json::parse(payload);
    const auto cut = json["body"].get<std::string>();
    EXPECT_TRUE(isValidUtf8(cut));
    EXPECT_EQ(cut.size() % unit.size(), 0u) << unit;
    EXPECT_TRUE(body.starts_with(cut)) << unit;
    // Nothing more would have fitted.
    EXPECT_GT(nlohmann::json({{"title", "Cursor"}, {"body", cut + unit}, {"target", "Cursor"}, {"kind", "reply"}})
                  .dump()
                  .size(),
              kWebPushMaxPlaintext)
        << unit;
    EXPECT_EQ(json["title"], "Cursor");
  }
  // Even an absurd title leaves a message that fits.
  EXPECT_LE(WebPushSender::payloadFor(std::string(9000, 'T'), std::string(9000, 'b'), PushKind::reply).size(), kWebPushMaxPlaintext);
}

TEST_F(WebPushSenderTest, MalformedSubscriptionsAreRefused) {
  auto sender = makeSender();
  const auto good = BrowserSubscription::make("https://push.example.test/a");
  struct Case {
    const char* what;
    std::string endpoint, p256dh, auth;
  };
  const std::vector<Case> cases = {
      {"http endpoint", "http://push.example.test/a", good.p256dh(), good.authText()},
      {"no host", "https:///a", good.p256dh(), good.authText()},
      {"not a URL", "push.example.test/a", good.p256dh(), good.authText()},
      {"user info in host", "https://evil@push.example.test/a", good.p256dh(), good.authText()},
      {"key not a point", good.endpoint, base64UrlEncode(Bytes(65, 4)), good.authText()},
      {"key not base64url", good.endpoint, "not base64!", good.authText()},
      {"short auth", good.endpoint, good.p256dh(), base64UrlEncode(Bytes(8, 1))},
      {"empty auth", good.endpoint, good.p256dh(), ""},
  };
  for (const auto& c : cases) {
    const auto before = logs.size();
    EXPECT_FALSE(sender->subscribe(c.endpoint, c.p256dh, c.auth)) << c.what;
    EXPECT_EQ(logs.size(), before + 1) << c.what;
  }
  EXPECT_THAT(sender->subscriptions(), IsEmpty());
  EXPECT_FALSE(settings->contains(WebPushSender::kSubscriptionsKey));
}

TEST_F(WebPushSenderTest, SubscriptionsAreKeptNewestFirstUpToSixteenAndReloaded) {
  auto sender = makeSender();
  for (int i = 0; i < 18; ++i) subscribe(*sender, "https://push.example.test/" + std::to_string(i));
  // The same endpoint again replaces the old entry and counts as the newest.
  const auto renewed = subscribe(*sender, "https://push.example.test/5");
  auto endpoints = endpointsOf(*sender);
  ASSERT_THAT(endpoints, SizeIs(16));
  EXPECT_EQ(endpoints.front(), "https://push.example.test/2");
  EXPECT_EQ(endpoints.back(), "https://push.example.test/5");
  EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), "https://push.example.test/5"), 1);
  EXPECT_EQ(sender->subscriptions().back().p256dh, renewed.p256dh());

  sender->unsubscribe("https://push.example.test/10");
  sender->unsubscribe("https://push.example.test/unknown");
  endpoints = endpointsOf(*sender);
  EXPECT_THAT(endpoints, SizeIs(15));

  // A new run reads the same list back, and its pushes still open.
  auto again = makeSender();
  EXPECT_EQ(endpointsOf(*again), endpoints);
  http->requests.clear();
  again->send("Codex", "Done.", false);
  ASSERT_THAT(http->requests, SizeIs(15));
  EXPECT_TRUE(renewed.open(*http->requests.back().body));
}

TEST_F(WebPushSenderTest, DamagedStoredListKeepsOnlyUsableEntries) {
  const auto good = BrowserSubscription::make("https://push.example.test/ok");
  settings->setString(WebPushSender::kSubscriptionsKey,
                      nlohmann::json::array(
                          {{{"endpoint", "http://plain.test/x"}, {"p256dh", good.p256dh()}, {"auth", good.authText()}},
                           "not an object",
                           {{"endpoint", good.endpoint}, {"p256dh", 7}},
                           {{"endpoint", good.endpoint}, {"p256dh", good.p256dh()}, {"auth", good.authText()}}})
                          .dump());
  EXPECT_THAT(endpointsOf(*makeSender()), ElementsAre(good.endpoint));

  settings->setString(WebPushSender::kSubscriptionsKey, "{not json");
  EXPECT_THAT(makeSender()->subscriptions(), IsEmpty());
}

TEST_F(WebPushSenderTest, GoneSubscriptionsAreDroppedOtherFailuresKeptAndLoggedOncePerStretch) {
  auto sender = makeSender();
  subscribe(*sender, "https://push.example.test/gone404");
  subscribe(*sender, "https://push.example.test/gone410");
  subscribe(*sender, "https://push.example.test/flaky");

  sender->send("Claude", "one", false);
  ASSERT_THAT(http->requests, SizeIs(3));
  http->respond(404);
  http->respond(410);
  http->respond(500, "busy");
  time->runUntilIdle();
  EXPECT_THAT(endpointsOf(*sender), ElementsAre("https://push.example.test/flaky"));
  EXPECT_EQ(logsContaining("subscription gone"), 2u);
  EXPECT_EQ(logsContaining("failed: status 500 busy"), 1u);
  // Also gone from the settings.
  EXPECT_THAT(endpointsOf(*makeSender()), ElementsAre("https://push.example.test/flaky"));

  // The stretch of failures goes on: nothing more logged, nothing retried.
  sender->send("Claude", "two", false);
  http->respond(503);
  sender->send("Claude", "three", false);
  http->fail("connection refused");
  time->runUntilIdle();
  EXPECT_THAT(http->requests, SizeIs(5));
  EXPECT_THAT(http->pending, IsEmpty());
  EXPECT_EQ(logsContaining("failed:"), 1u);

  // A delivery ends the stretch; the next failure is logged again.
  sender->send("Claude", "four", false);
  http->respond(201);
  sender->send("Claude", "five", false);
  http->fail("connection refused");
  time->runUntilIdle();
  EXPECT_EQ(logsContaining("push delivered"), 1u);
  EXPECT_EQ(logsContaining("failed: send error connection refused"), 1u);
  EXPECT_THAT(endpointsOf(*sender), ElementsAre("https://push.example.test/flaky"));
}

TEST_F(WebPushSenderTest, VapidKeyIsMadeOnceAndKeptAcrossRestarts) {
  auto sender = makeSender();
  const auto key = sender->vapidPublicKey();
  const auto point = base64UrlDecode(key);
  ASSERT_TRUE(point);
  EXPECT_TRUE(isP256PublicKey(*point));
  EXPECT_EQ(key.find('='), std::string::npos);
  EXPECT_EQ(sender->vapidPublicKey(), key);
  EXPECT_EQ(makeSender()->vapidPublicKey(), key);

  // An unusable stored key is replaced by a new one, which then stays.
  secrets->set("garbage", WebPushSender::kVapidSecretKey);
  const auto replaced = makeSender()->vapidPublicKey();
  EXPECT_NE(replaced, key);
  EXPECT_TRUE(base64UrlDecode(replaced));
  EXPECT_EQ(makeSender()->vapidPublicKey(), replaced);
}

TEST_F(WebPushSenderTest, VapidKeyHoldsForTheRunWhenTheSecretStoreFails) {
  auto forgetful = std::make_shared<ForgetfulSecretStore>();
  auto sender = makeSender(forgetful);
  const auto browser = subscribe(*sender, "https://push.example.test/a");
  const auto key = sender->vapidPublicKey();
  ASSERT_FALSE(key.empty());
  sender->send("Claude", "one", false);
  sender->send("Claude", "two", false);
  ASSERT_THAT(http->requests, SizeIs(2));
  for (const auto& request : http->requests) {
    std::string signer;
    EXPECT_EQ(vapidProblem(headerOf(request, "Authorization"), "https://push.example.test", time->clock()->now(),
                           &signer),
              "");
    EXPECT_EQ(signer, key);
  }
  EXPECT_EQ(logsContaining("could not be stored"), 1u);
  EXPECT_NE(makeSender(forgetful)->vapidPublicKey(), key);
}

TEST_F(WebPushSenderTest, AccountChangeDropsEverySubscription) {
  auto sender = makeSender();
  subscribe(*sender, "https://push.example.test/a");
  subscribe(*sender, "https://push.example.test/b");
  sender->setDeviceToken("apns-token", false);
  EXPECT_THAT(sender->subscriptions(), SizeIs(2));
  const auto key = sender->vapidPublicKey();

  sender->clearDeviceToken();
  EXPECT_THAT(sender->subscriptions(), IsEmpty());
  EXPECT_FALSE(settings->contains(WebPushSender::kSubscriptionsKey));
  sender->send("Claude", "Nobody listens.", false);
  EXPECT_THAT(http->requests, IsEmpty());
  EXPECT_EQ(sender->vapidPublicKey(), key);
}

TEST_F(WebPushSenderTest, ContactComesFromTheSettingWhenItIsOne) {
  auto sender = makeSender();
  subscribe(*sender, "https://push.example.test/a");
  auto subOf = [&](const HttpRequest& request) {
    const auto header = headerOf(request, "Authorization");
    const auto token = header.substr(8, header.find(',') - 8);
    const auto first = token.find('.');
    const auto claims = base64UrlDecode(token.substr(first + 1, token.find('.', first + 1) - first - 1));
    return nlohmann::json::parse(claims->begin(), claims->end()).value("sub", "");
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kContact},
      {"https://ops.example.test", "https://ops.example.test"},
      {"mailto:admin@example.test", "mailto:admin@example.test"},
      {"ftp://nope", kContact},
      {"mailto:", kContact},
  };
  for (const auto& [setting, expected] : cases) {
    settings->setString(WebPushSender::kSubjectKey, setting);
    sender->send("Claude", "x", false);
    EXPECT_EQ(subOf(http->requests.back()), expected) << setting;
  }
}

// Records every call, for the fan-out.
class RecordingPushSender final : public PushSender {
 public:
  void setDeviceToken(const std::string& token, bool sandbox) override {
    calls.push_back("token " + token + (sandbox ? " sandbox" : ""));
  }
  void clearDeviceToken() override { calls.push_back("clear"); }
  using PushSender::send;
  void send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind kind) override {
    calls.push_back("send " + title + " " + body + (alwaysAlert ? " always" : "") +
                    (kind == PushKind::question ? " question" : ""));
  }
  std::vector<std::string> calls;
};

TEST(FanOutPushSenderTest, EveryCallReachesEverySender) {
  auto first = std::make_shared<RecordingPushSender>();
  auto second = std::make_shared<RecordingPushSender>();
  FanOutPushSender fanOut({first, nullptr, second});
  fanOut.setDeviceToken("t", true);
  fanOut.send("Claude", "hi", true);
  fanOut.send("Claude", "Which?", false, PushKind::question);
  fanOut.clearDeviceToken();
  for (const auto& sender : {first, second})
    EXPECT_THAT(sender->calls,
                ElementsAre("token t sandbox", "send Claude hi always", "send Claude Which? question", "clear"));
}

}  // namespace
}  // namespace deskwave::testing
