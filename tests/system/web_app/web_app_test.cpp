// The phone's web app end to end: served by deskwave-relay, opened in a
// phone-sized headless Chromium from the pairing link, talking through the
// relay to a whole desktop (deskwave --headless, the fixture chat window, a
// Claude Code transcript and the Claude Code hook), in the private network
// namespace and headless desktop of run_isolated.sh.
//
// With DESKWAVE_SCREENSHOTS set to a folder, each screen is saved there as a
// PNG file at the phone's size.

#include <gmock/gmock.h>
#include <stdlib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/fixture_app.h"
#include "relay/app_link.h"
#include "support/child_process.h"
#include "system/desktop_under_test.h"
#include "system/web_app/browser_driver.h"

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Until = BrowserDriver::Until;

// deskwave-relay serving the web app, its output kept for the failure messages
// (read as it comes, so that the relay never blocks on a full pipe).
class ServingRelay {
 public:
  explicit ServingRelay(std::uint16_t port) {
    process_ = std::make_unique<ListeningProcess>(std::vector<std::string>{
        DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:" + std::to_string(port), "--app-dir", DESKWAVE_WEB_APP_DIR});
    append(process_->firstLine());
    if (process_->port() != 0)
      drain_ = std::thread([this] {
        while (auto line = process_->nextLine(3600)) append(*line);
      });
  }
  ~ServingRelay() { stop(SIGTERM); }

  std::uint16_t port() const { return process_->port(); }
  void stop(int signal) {
    if (!process_) return;
    process_->stop(signal);  // its output ends, and the reader with it
    if (drain_.joinable()) drain_.join();
    process_.reset();
  }
  std::string log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return "\n--- relay output ---\n" + log_;
  }

 private:
  void append(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ += line + "\n";
  }

  std::unique_ptr<ListeningProcess> process_;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::string log_;
};

// Saves the page as DESKWAVE_SCREENSHOTS/NAME.png when that folder is given.
void screenshot(BrowserDriver& driver, const std::string& name) {
  const char* folder = ::getenv("DESKWAVE_SCREENSHOTS");
  if (!folder || !*folder) return;
  std::filesystem::create_directories(folder);
  const auto shot = driver.screenshot(std::filesystem::path(folder) / (name + ".png"));
  EXPECT_TRUE(shot) << shot.error;
}

// The pairing link `deskwave pair --qr` prints for the desktop in this home.
std::string printedPairingLink(const std::string& relayUrl) {
  CliProcess pair({DESKWAVE_BINARY, "pair", "--qr"}, {{"DESKWAVE_RELAY_URL", relayUrl}});
  const auto result = pair.finish(30);
  for (const auto& line : lines(result.out))
    if (line.rfind("http", 0) == 0) return line;
  return "(no link in: " + result.out + result.err + ")";
}

// A Claude Code hook event, as Claude Code pipes it to `deskwave hook EVENT`.
std::unique_ptr<CliProcess> startHook(const std::string& event, const Json& input) {
  auto hook = std::make_unique<CliProcess>(std::vector<std::string>{DESKWAVE_BINARY, "hook", event},
                                           std::map<std::string, std::string>{});
  hook->send(input.dump());
  hook->closeInput();
  return hook;
}

Json bashEvent(const std::filesystem::path& home, const std::string& event, const std::string& command) {
  return {{"session_id", "7a4e2c10-1b9d-4f3a-8e6c-5d2b0a9f1e37"},
          {"transcript_path", (home / ".claude/projects/-work-demo/7a4e2c10.jsonl").string()},
          {"cwd", "/work/demo"},
          {"permission_mode", "default"},
          {"hook_event_name", event},
          {"tool_name", "Bash"},
          {"tool_input", {{"command", command}, {"description", "Remove the build folder"}}}};
}

class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of run_isolated.sh";
    if (const auto missing = BrowserDriver::missingTools()) GTEST_SKIP() << *missing;
  }
  TempHome home;
};

TEST_F(WebAppTest, PairedFromTheLinkThePhoneTalksToTheDesktopThroughTheRelay) {
  auto relay = std::make_unique<ServingRelay>(0);
  ASSERT_NE(relay->port(), 0) << relay->log();
  const auto port = relay->port();
  const std::string relayUrl = "ws://127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The fixture writes its reply three words a second (about nine seconds), so
  // that the phone sees it grow.
  FixtureApp fixture({"FIXTURE_REPLY_STEP_MS=1000"});
  ASSERT_NE(fixture.pid(), 0);
  ClaudeTranscript transcript(home.path());
  // Claude is a tool too, so that its mirrored conversation has a tab.
  DesktopUnderTest desktop(home, {.relayUrl = relayUrl, .tools = {"fixture", "Claude"}});
  ASSERT_TRUE(desktop.ready()) << desktop.log();
  const auto diagnostics = [&](const BrowserDriver& driver) { return driver.log() + desktop.log() + relay->log(); };

  const auto link = printedPairingLink(relayUrl);
  ASSERT_EQ(link, appLinkFor(relayUrl, kAccountId).value_or("")) << "the link the QR code holds";
  ASSERT_EQ(link.rfind(origin + "/app/#pair=", 0), 0u) << link;

  BrowserDriver phone(home.path() / "browser.log");
  ASSERT_TRUE(phone.started()) << phone.log();

  // Unpaired, the app asks to be paired.
  ASSERT_TRUE(phone.open(origin + "/app/")) << diagnostics(phone);
  auto step = phone.waitFor("#pairing");
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  screenshot(phone, "web-app-pairing");
  ASSERT_TRUE(phone.open("about:blank"));

  // Opened from the link it pairs, joins the room and shows the desktop's tools.
  ASSERT_TRUE(phone.open(link)) << diagnostics(phone);
  step = phone.waitFor("#link-state[data-state=\"connected\"]", "", 30s, Until::attached);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  step = phone.waitFor("[data-tab=\"fixture\"]", "", 30s);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);

  // A prompt from the phone reaches the fixture chat; its reply grows on the
  // phone while it is written, then arrives whole.
  ASSERT_TRUE(phone.click("[data-tab=\"fixture\"]"));
  ASSERT_TRUE(phone.fill("#composer", "parser bug in main.cpp"));
  ASSERT_TRUE(phone.click("#send"));
  const auto pasted = fixture.waitForLine("PROMPT", 20s);
  ASSERT_TRUE(pasted) << diagnostics(phone);
  EXPECT_THAT(*pasted, HasSubstr("parser bug in main.cpp"));
  EXPECT_TRUE(phone.waitFor(".entry[data-role=\"prompt\"]", "parser bug in main.cpp"));
  step = phone.waitFor("#partial", "I read your message", 20s);
  EXPECT_TRUE(step) << "the running turn's partial reply: " << step.error;
  if (step) screenshot(phone, "web-app-partial");
  step = phone.waitFor(".entry[data-role=\"reply\"]", "the test passes once it is added", 40s);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  screenshot(phone, "web-app-conversation");

  // A conversation at the desk is mirrored: its prompt and reply, as text.
  ASSERT_TRUE(waitUntil([&] { return desktop.log().find("ClaudeMonitor: watching") != std::string::npos; }, 30s))
      << desktop.log();
  transcript.userPrompt("Why does the build fail?");
  transcript.assistantReply("The header <span> is missing.");
  step = phone.waitFor("[data-tab=\"Claude\"]", "", 30s);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  ASSERT_TRUE(phone.click("[data-tab=\"Claude\"]"));
  EXPECT_TRUE(phone.waitFor(".entry[data-role=\"desk-prompt\"]", "Why does the build fail?", 30s));
  step = phone.waitFor(".entry[data-role=\"desk-reply\"]", "The header <span> is missing.", 30s);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);

  // Claude Code at work: the running tool shows as the tab's activity.
  auto activity = startHook("PreToolUse", bashEvent(home.path(), "PreToolUse", "ls -la"));
  EXPECT_EQ(activity->finish(30).status, 0);
  step = phone.waitFor("#activity", "Running command", 20s);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);
  if (step) screenshot(phone, "web-app-activity");

  // A permission request becomes a card; "Allow" on it answers the hook.
  auto permission = startHook("PermissionRequest", bashEvent(home.path(), "PermissionRequest", "rm -rf build"));
  step = phone.waitFor(".card[data-perm-id]", "rm -rf build", 30s);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  screenshot(phone, "web-app-permission");
  ASSERT_TRUE(phone.click(".card[data-perm-id] [data-decision=\"allow\"]"));
  const auto decided = permission->finish(60);
  ASSERT_EQ(decided.status, 0) << decided.err << diagnostics(phone);
  const auto output = Json::parse(decided.out, nullptr, false);
  ASSERT_TRUE(output.is_object()) << decided.out;
  EXPECT_EQ(output["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_TRUE(phone.waitFor(".card[data-perm-id]", "", 30s, Until::detached)) << "an answered card goes away";

  // Reloaded, the app is still paired and keeps the conversation, each entry once.
  ASSERT_TRUE(phone.reload()) << diagnostics(phone);
  step = phone.waitFor("#link-state[data-state=\"connected\"]", "", 30s, Until::attached);
  ASSERT_TRUE(step) << step.error << diagnostics(phone);
  ASSERT_TRUE(phone.waitFor("[data-tab=\"fixture\"]", "", 30s));
  ASSERT_TRUE(phone.click("[data-tab=\"fixture\"]"));
  step = phone.waitFor(".entry[data-role=\"reply\"]", "the test passes once it is added", 30s);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);
  EXPECT_EQ(phone.count(".entry[data-role=\"prompt\"]").value, 1);
  EXPECT_EQ(phone.count(".entry[data-role=\"reply\"]").value, 1);

  // The relay goes away: the app says it is reconnecting; a reply written
  // meanwhile arrives once the relay is back on the same port.
  relay->stop(SIGKILL);
  step = phone.waitFor("#link-state[data-state=\"reconnecting\"]", "", 30s, Until::attached);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);
  screenshot(phone, "web-app-reconnecting");
  transcript.assistantReply("Answer written while the relay was down.");
  relay = std::make_unique<ServingRelay>(port);
  ASSERT_EQ(relay->port(), port) << relay->log();
  step = phone.waitFor("#link-state[data-state=\"connected\"]", "", 60s, Until::attached);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);
  ASSERT_TRUE(phone.click("[data-tab=\"Claude\"]"));
  step = phone.waitFor(".entry[data-role=\"desk-reply\"]", "Answer written while the relay was down.", 60s);
  EXPECT_TRUE(step) << step.error << diagnostics(phone);
}

}  // namespace
}  // namespace deskwave::testing
