// The real deskwave-accounts program on a loopback port: its first line, the
// HTTP framing with the x-amz-json headers, and the codes in its log.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;

std::string cognitoPost(const std::string& action, const Json& body, bool close) {
  const auto text = body.dump();
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-amz-json-1.1\r\n"
         "X-Amz-Target: AWSCognitoIdentityProviderService." +
         action + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + text;
}

// Splits consecutive responses by their Content-Length.
std::vector<ParsedResponse> splitResponses(std::string raw) {
  std::vector<ParsedResponse> out;
  while (true) {
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return out;
    auto response = parseResponse(raw.substr(0, headEnd + 4));
    std::size_t length = 0;
    for (const auto& h : response.headers)
      if (h.rfind("Content-Length: ", 0) == 0) length = std::stoul(h.substr(16));
    response.body = raw.substr(headEnd + 4, length);
    out.push_back(response);
    raw.erase(0, headEnd + 4 + length);
  }
}

TEST(AccountsProgramTest, AnswersCognitoRequestsOverLoopbackAndLogsTheCode) {
  TempHome home;
  const auto data = home.path() / "accounts-data";
  ListeningProcess program({DESKWAVE_ACCOUNTS_BINARY, "--listen", "127.0.0.1:0", "--data", data.string(), "--client-id",
                            "client-under-test"});
  ASSERT_TRUE(
      std::regex_match(program.firstLine(), std::regex("deskwave-accounts listening on 127\\.0\\.0\\.1:[0-9]+")))
      << program.firstLine();
  const auto port = program.port();
  ASSERT_NE(port, 0);

  // Two requests on one kept-alive connection; the second asks to close it.
  const Json signUp = {{"ClientId", "client-under-test"},
                       {"Username", "u-0c1d"},
                       {"Password", "Temp-pass-1234"},
                       {"UserAttributes", Json::array({{{"Name", "email"}, {"Value", "zoe@example.com"}}})}};
  auto otherClient = signUp;
  otherClient["ClientId"] = "someone-else";
  const auto responses = splitResponses(
      testing::exchange(port, cognitoPost("SignUp", signUp, false) + cognitoPost("SignUp", otherClient, true)));
  ASSERT_EQ(responses.size(), 2u);

  EXPECT_EQ(responses[0].statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(responses[0].headers, ::testing::Contains("Content-Type: application/x-amz-json-1.1"));
  const auto created = Json::parse(responses[0].body, nullptr, false);
  EXPECT_EQ(created["UserConfirmed"], false) << responses[0].body;
  EXPECT_TRUE(created["UserSub"].is_string()) << responses[0].body;

  EXPECT_EQ(responses[1].statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(responses[1].headers, ::testing::Contains("Content-Type: application/x-amz-json-1.1"));
  const auto refused = Json::parse(responses[1].body, nullptr, false);
  EXPECT_EQ(refused["__type"], "ResourceNotFoundException") << responses[1].body;
  EXPECT_EQ(refused["message"], "User pool client someone-else does not exist.");

  // The code goes to the log, and each request leaves a line there.
  bool sawCode = false, sawRequest = false;
  while (!(sawCode && sawRequest)) {
    const auto line = program.nextLine();
    if (!line) break;
    sawCode = sawCode || std::regex_match(*line, std::regex("code for u-0c1d \\(zoe@example\\.com\\): [0-9]{6}"));
    sawRequest = sawRequest || line->find("SignUp 400 ResourceNotFoundException") != std::string::npos;
  }
  EXPECT_TRUE(sawCode);
  EXPECT_TRUE(sawRequest);

  struct stat info {};
  ASSERT_EQ(::stat((data / "token-secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "accounts.sqlite3").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AccountsProgramTest, OversizedRequestsAreRefused) {
  TempHome home;
  ListeningProcess program(
      {DESKWAVE_ACCOUNTS_BINARY, "--listen", "127.0.0.1:0", "--data", (home.path() / "data").string()});
  ASSERT_NE(program.port(), 0);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Target: AWSCognitoIdentityProviderService.SignUp\r\n";
  const struct {
    std::string request, status;
  } cases[] = {
      {head + "X-Padding: " + std::string(16 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {head + "Content-Length: " + std::to_string(128 * 1024) + "\r\n\r\n" + std::string(128 * 1024, ' '),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseResponse(testing::exchange(program.port(), c.request)).statusLine, c.status);
}

TEST(AccountsProgramTest, OutOfFileDescriptorsItPausesAcceptingAndServesAgainAfterwards) {
#ifdef DESKWAVE_SANITIZED_BUILD
  // The undefined-behaviour sanitizer checks a virtual call by reading the
  // object's type through a pipe the first time it meets that type; with every
  // descriptor taken it cannot, reports valid objects as broken and stops. The
  // plain build runs this test.
  GTEST_SKIP() << "the sanitizers need free file descriptors";
#endif
  TempHome home;
  // A low descriptor limit that a few dozen connections exhaust.
  ListeningProcess program({"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" \"$@\"", DESKWAVE_ACCOUNTS_BINARY, "--listen",
                            "127.0.0.1:0", "--data", (home.path() / "data").string()});
  ASSERT_NE(program.port(), 0) << program.firstLine();
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    held.reserve(48);
    for (int i = 0; i < 48; ++i) held.push_back(std::make_unique<RawConnection>(program.port()));
    bool failing = false;
    while (auto line = program.nextLine()) {
      if (line->find("cannot accept connections") != std::string::npos) {
        failing = true;
        break;
      }
    }
    ASSERT_TRUE(failing) << "the descriptors did not run out";
  }
  // Once the connections are gone, a client is served again.
  const auto reply = parseResponse(testing::exchange(
      program.port(),
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Target: AWSCognitoIdentityProviderService.InitiateAuth\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
  const std::regex recovered("accepting connections again after ([0-9]+) failed attempts");
  std::optional<long> failures;
  while (auto line = program.nextLine()) {
    std::smatch m;
    if (std::regex_search(*line, m, recovered)) {
      failures = std::stol(m[1]);
      break;
    }
    EXPECT_EQ(line->find("cannot accept connections"), std::string::npos) << "reported once per episode";
  }
  ASSERT_TRUE(failures.has_value());
  // Retrying at once would fail many thousand times; pauses of 0.1 s and more allow a few per second.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LE(*failures, static_cast<long>(elapsed.count() / 0.1) + 2);
}

}  // namespace
}  // namespace deskwave::testing
