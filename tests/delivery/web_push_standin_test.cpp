// Pushes sent by WebPushSender through the real HTTP client to a loopback
// HTTPS stand-in for a push service, which checks every push as one does (the
// VAPID token against the key it names) and opens it as the browser would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/p256_test_keys.h"
#include "delivery/push_service_standin.h"
#include "delivery/web_push_browser.h"
#include "delivery/web_push_sender.h"
#include "platform/net/curl_http_client.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/secrets/file_secret_store.h"
#include "platform/store/memory_settings_store.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WebPushStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tls = makeP256KeyPair();
    const auto certificate = makeLoopbackCertificate(tls);
    const auto bundle = home.path() / "push-service.pem";
    std::ofstream(bundle) << certificate;
    ::setenv("DESKWAVE_CA_BUNDLE", bundle.c_str(), 1);
    service = std::make_unique<PushServiceStandin>(
        certificate, tls.privatePem, [this](const PushServiceStandin::Request& request) { return answer(request); });
    http = makeCurlHttpClient();
    sender = makeSender();
  }

  void TearDown() override {
    sender.reset();
    http.reset();
    service.reset();
    ::unsetenv("DESKWAVE_CA_BUNDLE");
  }

  // Each run of the program opens the secrets file afresh. The key is made
  // (and its log line written) before any test counts lines.
  std::shared_ptr<WebPushSender> makeSender() {
    auto made = WebPushSender::create(settings, std::make_shared<FileSecretStore>(home.path() / "secrets.json"), http,
                                      asio.runtime(), "mailto:ops@deskwave.test", [this](std::string_view line) {
                                        std::lock_guard lock(mutex);
                                        logs.emplace_back(line);
                                        changed.notify_all();
                                      });
    made->vapidPublicKey();
    return made;
  }

  // A browser subscribed at the push service under `path`, whose pushes the
  // service answers with `status`.
  BrowserSubscription subscribeBrowser(const std::string& path, int status = 201) {
    auto browser = BrowserSubscription::make(service->origin() + path);
    {
      std::lock_guard lock(mutex);
      browsers.emplace(path, std::pair{browser, status});
    }
    EXPECT_TRUE(sender->subscribe(browser.endpoint, browser.p256dh(), browser.authText()));
    return browser;
  }

  // The push service: a push it cannot check or open is refused and noted.
  int answer(const PushServiceStandin::Request& request) {
    std::lock_guard lock(mutex);
    const auto header = [&](const std::string& name) {
      const auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string() : it->second;
    };
    const auto refuse = [&](int status, std::string why) {
      problems.push_back(request.target + ": " + why);
      return status;
    };
    const auto it = browsers.find(request.target);
    if (it == browsers.end()) return refuse(404, "unknown subscription");
    const auto& [browser, status] = it->second;
    if (request.method != "POST") return refuse(405, "method " + request.method);
    if (header("content-encoding") != "aes128gcm") return refuse(415, "content coding");
    if (header("content-type") != "application/octet-stream") return refuse(400, "content type");
    if (header("ttl") != "86400") return refuse(400, "TTL " + header("ttl"));
    if (header("urgency") != "high") return refuse(400, "urgency " + header("urgency"));
    std::string signer;
    if (auto problem =
            vapidProblem(header("authorization"), service->origin(), std::chrono::system_clock::now(), &signer);
        !problem.empty())
      return refuse(403, problem);
    const auto message = browser.open(request.body);
    if (!message) return refuse(400, "the browser cannot open it");
    received.push_back({request.target, signer, nlohmann::json::parse(*message, nullptr, false)});
    return status;
  }

  // Waits until `count` lines are logged in all.
  std::vector<std::string> logsOnceThereAre(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return logs.size() >= count; });
    return logs;
  }

  std::size_t logCount() {
    std::lock_guard lock(mutex);
    return logs.size();
  }

  struct Received {
    std::string path;
    std::string signer;
    nlohmann::json message;
  };

  TempHome home;
  AsioRuntime asio;
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::unique_ptr<PushServiceStandin> service;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<WebPushSender> sender;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs;
  std::map<std::string, std::pair<BrowserSubscription, int>> browsers;
  std::vector<std::string> problems;
  std::vector<Received> received;
};

TEST_F(WebPushStandinTest, PushesAreAcceptedAndOpenedByEachBrowser) {
  subscribeBrowser("/push/phone");
  subscribeBrowser("/push/laptop", 200);
  const auto before = logCount();
  sender->send("Claude", "Permission request", false, PushKind::permission);
  const auto lines = logsOnceThereAre(before + 2);
  ASSERT_EQ(lines.size(), before + 2);
  for (std::size_t i = before; i < lines.size(); ++i)
    EXPECT_THAT(lines[i], ::testing::StartsWith("WebPush: ✅ push delivered"));

  std::lock_guard lock(mutex);
  EXPECT_THAT(problems, IsEmpty());
  ASSERT_EQ(received.size(), 2u);
  for (const auto& push : received) {
    EXPECT_EQ(push.signer, sender->vapidPublicKey());
    EXPECT_EQ(push.message,
              (nlohmann::json{
                  {"title", "Claude"}, {"body", "Permission request"}, {"target", "Claude"}, {"kind", "permission"}}));
  }
}

TEST_F(WebPushStandinTest, GoneSubscriptionsAreDroppedAndFailingOnesKept) {
  subscribeBrowser("/push/expired", 410);
  subscribeBrowser("/push/unknown", 404);
  const auto failing = subscribeBrowser("/push/overloaded", 500);
  const auto before = logCount();
  sender->send("Cursor", "Done.", false);
  ASSERT_EQ(logsOnceThereAre(before + 3).size(), before + 3);
  std::vector<std::string> endpoints;
  for (const auto& subscription : sender->subscriptions()) endpoints.push_back(subscription.endpoint);
  EXPECT_THAT(endpoints, ElementsAre(failing.endpoint));
  std::lock_guard lock(mutex);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(received.size(), 3u);
}

TEST_F(WebPushStandinTest, VapidKeySurvivesARestart) {
  subscribeBrowser("/push/phone");
  const auto key = sender->vapidPublicKey();
  sender = makeSender();  // the program starts again: same settings, same secrets file
  EXPECT_EQ(sender->vapidPublicKey(), key);

  const auto before = logCount();
  sender->send("Codex", "Still here.", false);
  ASSERT_EQ(logsOnceThereAre(before + 1).size(), before + 1);
  std::lock_guard lock(mutex);
  EXPECT_THAT(problems, IsEmpty());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].signer, key);
  EXPECT_EQ(received[0].message["body"], "Still here.");
}

}  // namespace
}  // namespace deskwave::testing
