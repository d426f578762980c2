// Pushes sent by APNsSender through the real HTTP client (HTTP/2 over TLS) to a
// local stand-in for APNs that checks every header and the provider token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/apns_sender.h"
#include "delivery/p256_test_keys.h"
#include "platform/net/curl_http_client.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/store/memory_settings_store.h"
#include "support/apns_standin_process.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

constexpr const char* kKeyID = "STANDIN001";
constexpr const char* kTeamID = "TEAMSTAND1";
constexpr const char* kTopic = "com.example.deskwave";
constexpr const char* kGoodToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kRejectedToken = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef";

// Creates missing parent directories and truncates any existing file, so a test can replace a key
// file in place.
void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::vector<nlohmann::json> recordedPushes(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

class APNsStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = home.path() / "apns";
    const auto tls = makeP256KeyPair();
    writeFile(dir / "tls-cert.pem", makeLoopbackCertificate(tls));
    writeFile(dir / "tls-key.pem", tls.privatePem);
    writeFile(dir / "jwt-public.pem", signingKey.publicPem);
    record = dir / "pushes.jsonl";

    // Accepted pushes are appended to `record`, which the tests read back to see what reached the
    // server.
    standin = std::make_unique<ApnsStandinProcess>(
        DESKWAVE_APNS_STANDIN,
        std::vector<std::string>{"--cert", (dir / "tls-cert.pem").string(), "--key", (dir / "tls-key.pem").string(),
                                 "--jwt-public-key", (dir / "jwt-public.pem").string(), "--kid", kKeyID, "--iss",
                                 kTeamID, "--topic", kTopic, "--record", record.string(), "--reject-token",
                                 kRejectedToken});
    // A port of 0 means the process never came up; an ASSERT in SetUp stops the test before the
    // sender is built.
    ASSERT_NE(standin->port(), 0) << "the APNs stand-in did not start (is node installed?)";

    ::setenv("DESKWAVE_CA_BUNDLE", (dir / "tls-cert.pem").c_str(), 1);
    http = makeCurlHttpClient();
    const std::string host = "127.0.0.1:" + std::to_string(standin->port());
    // The same loopback host:port fills both host fields, and the signing key file sits under the
    // temporary home.
    APNsConfig config{kKeyID, kTeamID, kTopic, host, host, home.path() / "data" / "Deskwave" / "AuthKey.p8"};
    // The private signing key is written before the sender is built; keyPath is kept so a test can
    // replace the file afterwards.
    writeFile(config.keyPath, signingKey.privatePem);
    keyPath = config.keyPath;
    // Log lines are appended under the mutex and waiters are woken, which is how logLineAfter sees
    // each request's outcome.
    sender = std::make_unique<APNsSender>(config, settings, http, asio.runtime(), [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
      logged.notify_all();
    });
  }

  void TearDown() override {
    // The sender is destroyed before the HTTP client it was given.
    sender.reset();
    http.reset();
    ::unsetenv("DESKWAVE_CA_BUNDLE");
  }

  // Waits for the request's outcome: the first log line after `count` lines.
  std::string logLineAfter(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits at most 20 seconds. The predicate covers spurious wakeups and a line that was logged
    // before the wait began.
    logged.wait_for(lock, std::chrono::seconds(20), [&] { return logs.size() > count; });
    // Index `count` is the first line logged after the snapshot. On timeout the placeholder text
    // makes the EXPECT_EQ fail with a readable value.
    return logs.size() > count ? logs[count] : std::string("(nothing logged)");
  }

  std::size_t logCount() {
    std::lock_guard lock(mutex);
    return logs.size();
  }

  TempHome home;
  // Built with the fixture, before SetUp writes its halves to disk.
  P256KeyPair signingKey = makeP256KeyPair();
  std::filesystem::path record;
  std::filesystem::path keyPath;
  std::unique_ptr<ApnsStandinProcess> standin;

  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> logs;

  // Declared before http and sender, so members are destroyed in reverse order and the runtime
  // outlives both.
  AsioRuntime asio;
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::shared_ptr<HttpClient> http;
  std::unique_ptr<APNsSender> sender;
};

// The expected payload carries the title and body as an aps alert with the default sound, and
// "dw-always" true for this send.
TEST_F(APNsStandinTest, PushIsDeliveredWithItsPayload) {
  sender->setDeviceToken(kGoodToken, true);
  const auto before = logCount();
  sender->send("Claude", "The build is green.", true);
  EXPECT_EQ(logLineAfter(before), "APNs: ✅ push delivered");

  const auto pushes = recordedPushes(record);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["token"], kGoodToken);
  EXPECT_EQ(pushes[0]["payload"],
            (nlohmann::json{{"aps",
                             {{"alert", {{"title", "Claude"}, {"body", "The build is green."}}}, {"sound", "default"}}},
                            {"dw-always", true}}));

  // A second push reuses the token and the connection setup still works.
  const auto second = logCount();
  // The record file now holds both pushes, one line each.
  sender->send("Cursor", "Second reply", false);
  EXPECT_EQ(logLineAfter(second), "APNs: ✅ push delivered");
  EXPECT_EQ(recordedPushes(record).size(), 2u);
}

TEST_F(APNsStandinTest, RejectedDeviceTokenIsLoggedWithStatusAndReason) {
  sender->setDeviceToken(kRejectedToken, false);
  const auto before = logCount();
  sender->send("Claude", "Nobody will see this.", false);
  EXPECT_EQ(logLineAfter(before), R"(APNs: push status 400 {"reason":"BadDeviceToken"})");
  EXPECT_TRUE(recordedPushes(record).empty());
}

TEST_F(APNsStandinTest, TokenSignedWithAnotherKeyIsRefused) {
  writeFile(keyPath, makeP256KeyPair().privatePem);
  sender->setDeviceToken(kGoodToken, true);
  const auto before = logCount();
  sender->send("Claude", "Signed by a stranger.", false);
  EXPECT_EQ(logLineAfter(before), R"(APNs: push status 403 {"reason":"InvalidProviderToken"})");
  EXPECT_TRUE(recordedPushes(record).empty());
}

}  // namespace
}  // namespace deskwave::testing
