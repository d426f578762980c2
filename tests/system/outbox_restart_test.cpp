// Replies the phone has not acknowledged outlive the desktop program: killed
// outright (SIGKILL) and started again, it delivers each of them once, over
// either link, under the id it had, and none that was acknowledged.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "desktop/fixture_app.h"
#include "support/raw_http.h"
#include "system/desktop_under_test.h"

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Reply {
  std::string id;
  std::string text;
  bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& reply, std::ostream* out) { *out << reply.id << " " << reply.text; }

std::vector<Reply> repliesIn(const Json& list) {
  std::vector<Reply> out;
  for (const auto& item : list) out.push_back({item.value("id", ""), item.value("text", "")});
  return out;
}

// What the local link holds for the phone now, oldest first.
std::vector<Reply> pendingNow() {
  const auto body = parseResponse(exchange(8765, get("/responses"))).body;
  const auto list = Json::parse(body, nullptr, false);
  return list.is_array() ? repliesIn(list) : std::vector<Reply>{};
}

// What one `deskwave-phone watch` printed (it acknowledges each reply it prints).
std::vector<Reply> watched(const CliResult& result) {
  auto list = Json::array();
  for (const auto& line : lines(result.out)) list.push_back(Json::parse(line));
  return repliesIn(list);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OutboxRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of run_isolated.sh";
    relay =
        std::make_unique<ListeningProcess>(std::vector<std::string>{DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:0"});
    ASSERT_NE(relay->port(), 0);
    url = "ws://127.0.0.1:" + std::to_string(relay->port());
  }

  // Starts the desktop (again) and waits until its mirror watches the transcript.
  void start() {
    ++runs;
    desktop = std::make_unique<DesktopUnderTest>(home, DesktopUnderTest::Options{.relayUrl = url});
    ASSERT_TRUE(desktop->ready()) << desktop->log();
    ASSERT_TRUE(waitUntil([&] { return occurrences(desktop->log(), "ClaudeMonitor: watching") >= runs; }, 30s))
        << desktop->log();
  }

  void killAndRestart() {
    desktop->kill();
    desktop.reset();
    start();
  }

  // Writes replies at the desk and waits until all of them wait for the phone.
  std::vector<Reply> replyAtTheDesk(const std::vector<std::string>& texts) {
    for (const auto& text : texts) transcript.assistantReply(text);
    std::vector<Reply> pending;
    waitUntil(
        [&] {
          pending = pendingNow();
          return pending.size() == texts.size();
        },
        30s);
    return pending;
  }

  TempHome home;
  std::unique_ptr<ListeningProcess> relay;
  std::string url;
  ClaudeTranscript transcript{home.path()};
  std::unique_ptr<DesktopUnderTest> desktop;
  std::size_t runs = 0;
};

TEST_F(OutboxRestartTest, PendingRepliesReachThePhoneOnceAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(start());

  // Five replies, no phone to take them; the program dies without warning.
  const std::vector<std::string> first = {"Answer one.", "Answer two.", "Answer three.", "Answer four.",
                                          "Answer five."};
  const auto before = replyAtTheDesk(first);
  ASSERT_EQ(before.size(), first.size()) << desktop->log();
  ASSERT_NO_FATAL_FAILURE(killAndRestart());

  // Started again, it offers the same five, oldest first, under the same ids.
  EXPECT_EQ(pendingNow(), before) << desktop->log();
  auto got = phone(local({"--json", "watch", "--count", "5", "--timeout", "30"}));
  ASSERT_EQ(got.status, 0) << got.err << desktop->log();
  EXPECT_EQ(watched(got), before);
  EXPECT_TRUE(waitUntil([] { return pendingNow().empty(); }, 10s)) << "acknowledged, they left the outbox";
  EXPECT_NE(phone(local({"--json", "watch", "--count", "1", "--timeout", "4"})).status, 0)
      << "nothing came a second time";

  // Three more, killed again: the phone that joins the relay room afterwards
  // gets those three, and none of the five it acknowledged before.
  const auto second = replyAtTheDesk({"Later one.", "Later two.", "Later three."});
  ASSERT_EQ(second.size(), 3u) << desktop->log();
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  got = phone(viaRelay(url, {"--json", "watch", "--count", "3", "--timeout", "60"}), 70);
  ASSERT_EQ(got.status, 0) << got.err << desktop->log();
  EXPECT_EQ(watched(got), second);
  EXPECT_TRUE(waitUntil([] { return pendingNow().empty(); }, 30s)) << "the relay's acknowledgements emptied it";

  // What was acknowledged stays acknowledged across another kill.
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_TRUE(pendingNow().empty());
  EXPECT_NE(phone(viaRelay(url, {"--json", "watch", "--count", "1", "--timeout", "8"}), 20).status, 0)
      << "the relay resent nothing";
}

}  // namespace
}  // namespace deskwave::testing
