// Prompts that arrive close together are typed one after the other, each into
// its own window, and each reply comes back once: two GTK chat windows and a
// Qt one whose only way to send is its Send button, four prompts within a
// second, the first window's second prompt typed while its first is answered;
// and a chat page in Chromium.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "desktop/fixture_app.h"
#include "inject/accessibility_actions.h"
#include "platform/desktop/linux/linux_desktop.h"
#include "platform/runtime/virtual_time.h"
#include "support/raw_http.h"
#include "system/desktop_under_test.h"

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Json = nlohmann::json;

// The prompts a fixture window received, in order.
std::vector<std::string> promptsOf(const FixtureApp& fixture) {
  std::vector<std::string> out;
  for (const auto& line : fixture.lines())
    if (line.rfind("PROMPT ", 0) == 0) out.push_back(Json::parse(line.substr(7)).get<std::string>());
  return out;
}

// What the fixtures answer to a prompt: they name its first word.
std::string replyOpening(const std::string& firstWord) { return "I read your message about " + firstWord + "."; }

class PromptQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of run_isolated.sh";
  }
  TempHome home;
};

TEST_F(PromptQueueTest, FourPromptsForThreeWindowsAreEachTypedOnceAndAnsweredOnce) {
  FixtureApp one(FixtureKind::gtkChat, {}, {"Desk Chat One", "deskchat-one"});
  FixtureApp qt(FixtureKind::qtChat, {}, {"Desk Chat Qt", "deskchat-qt"});
  FixtureApp two(FixtureKind::gtkChat, {}, {"Desk Chat Two", "deskchat-two"});
  ASSERT_NE(one.pid(), 0);
  ASSERT_NE(qt.pid(), 0);
  ASSERT_NE(two.pid(), 0);
  {
    // Qt puts its window on the accessibility bus a moment after it shows.
    auto time = VirtualTime::create();
    auto runtime = time->runtime();
    auto log = DebugLog::create(home.path() / "probe.log", runtime.main, runtime.clock, [](std::string_view) {});
    auto desktop = openLinuxDesktop([](const std::string&) {});
    AccessibilityActions actions(desktop, log);
    ASSERT_TRUE(waitUntil(
        [&] {
          actions.focusComposer(qt.pid());
          return actions.composer() != nullptr;
        },
        10s))
        << "the Qt window's composer is on the accessibility bus";
  }
  DesktopUnderTest desktop(home, {});
  ASSERT_TRUE(desktop.ready()) << desktop.log();

  auto watch = startPhone(local({"--json", "watch", "--count", "4", "--timeout", "120"}));
  const std::vector<std::pair<std::string, std::string>> prompts = {
      {"deskchat-one", "alpha: why does the parser fail"},
      {"deskchat-qt", "bravo: add a test for the lexer"},
      {"deskchat-two", "charlie: rename the config loader"},
      {"deskchat-one", "delta: and now the changelog"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [target, text] : prompts) {
    const auto sent = phone(local({"send", "--target", target, text}));
    ASSERT_EQ(sent.status, 0) << sent.err;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the four prompts arrived within a second";

  // The third prompt waits while the first two are typed.
  const auto status = phone(local({"--json", "status"}));
  ASSERT_EQ(status.status, 0) << status.err;
  const auto turns = Json::parse(status.out);
  ASSERT_TRUE(turns.contains("deskchat-two")) << status.out;
  EXPECT_EQ(turns["deskchat-two"]["activity"], "Waiting to be typed") << status.out;

  const auto watched = watch->finish(120);
  ASSERT_EQ(watched.status, 0) << watched.err << desktop.log();
  std::vector<std::string> replies;
  for (const auto& line : lines(watched.out)) {
    const auto reply = Json::parse(line);
    const auto text = reply["text"].get<std::string>();
    replies.push_back(reply["target"].get<std::string>() + "|" + text.substr(0, text.find('.') + 1));
  }
  EXPECT_THAT(replies, UnorderedElementsAreArray({
                           "deskchat-one|" + replyOpening("alpha:"),
                           "deskchat-qt|" + replyOpening("bravo:"),
                           "deskchat-two|" + replyOpening("charlie:"),
                           "deskchat-one|" + replyOpening("delta:"),
                       }))
      << desktop.log();

  EXPECT_THAT(promptsOf(one), ElementsAre(prompts[0].second, prompts[3].second));
  EXPECT_THAT(promptsOf(qt), ElementsAre(prompts[1].second));
  EXPECT_THAT(promptsOf(two), ElementsAre(prompts[2].second));
  EXPECT_EQ(phone(local({"--json", "watch", "--count", "1", "--timeout", "5"})).status, 1) << "no reply twice";
}

// A chat page in Chromium through the whole system, Chromium started as the
// README says (ACCESSIBILITY_ENABLED=1 alone, so that its page is shown only
// once asked for): the phone's prompt is typed by `deskwave --headless` into a
// contenteditable composer under 300 earlier messages and its reply, given in
// steps, comes back once.
TEST_F(PromptQueueTest, APromptForAChromiumPageIsTypedOnceAndAnsweredOnce) {
  FixtureApp page(FixtureKind::chromiumChat, {"ACCESSIBILITY_ENABLED=1"},
                  {"composer=contenteditable", "messages=300", "steps=3", "step_ms=300"});
  ASSERT_NE(page.pid(), 0) << "Chromium did not show the page";
  DesktopUnderTest desktop(home, {});
  ASSERT_TRUE(desktop.ready()) << desktop.log();

  auto watch = startPhone(local({"--json", "watch", "--count", "1", "--timeout", "120"}));
  const std::string prompt = "explain the cache misses";
  const auto sent = phone(local({"send", "--target", "chromium", prompt}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto watched = watch->finish(120);
  ASSERT_EQ(watched.status, 0) << watched.err << desktop.log();
  const auto reply = Json::parse(lines(watched.out).at(0));
  EXPECT_EQ(reply["target"], "chromium");
  EXPECT_EQ(reply["text"], "Answer to: " + prompt) << desktop.log();

  std::vector<std::string> sends;
  for (const auto& line : page.lines())
    if (line.rfind("SENT ", 0) == 0) sends.push_back(Json::parse(line.substr(5)).get<std::string>());
  EXPECT_THAT(sends, ElementsAre(prompt)) << "typed and sent once";
  EXPECT_EQ(phone(local({"--json", "watch", "--count", "1", "--timeout", "5"})).status, 1) << "no reply twice";
}

}  // namespace
}  // namespace deskwave::testing
