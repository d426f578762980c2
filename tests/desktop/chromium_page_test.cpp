#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/fixture_app.h"
#include "inject/accessibility_actions.h"
#include "platform/desktop/linux/linux_desktop.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/virtual_time.h"
#include "support/temp_home.h"

// The chat page in Chromium (chromium/chat.html), started the way a user is
// told to start Electron and Chromium applications: with ACCESSIBILITY_ENABLED=1,
// and --force-renderer-accessibility where a test says so.
namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;

// The prompt of a "SENT …" or "ANSWERED …" line of the page.
std::string payload(const std::optional<std::string>& line) {
  if (!line) return "<no line>";
  return nlohmann::json::parse(line->substr(line->find(' ') + 1)).get<std::string>();
}

struct Seen {
  Role role = Role::unknown;
  std::string title;
  std::string value;
  std::optional<bool> settable;
};

// The elements of the application's windows, parent before children.
std::vector<Seen> walk(Desktop& desktop, const UiElement& app) {
  std::vector<Seen> out;
  std::vector<UiElement> pending = {app};
  while (!pending.empty() && out.size() < 3000) {
    auto element = pending.back();
    pending.pop_back();
    out.push_back({desktop.role(element).value_or(Role::unknown),
                   desktop.text(element, TextAttribute::title).value_or(""),
                   desktop.text(element, TextAttribute::value).value_or(""), desktop.isValueSettable(element)});
    auto children = desktop.related(element, Relation::children);
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
  }
  return out;
}

class ChromiumPage : public ::testing::Test {
 protected:
  void start(std::vector<std::string> pageOptions, bool forceRendererAccessibility = true) {
    if (forceRendererAccessibility) pageOptions.push_back("--force-renderer-accessibility");
    fixture.emplace(FixtureKind::chromiumChat, std::vector<std::string>{"ACCESSIBILITY_ENABLED=1"},
                    std::move(pageOptions));
    ASSERT_NE(fixture->pid(), 0) << "Chromium did not show the page";
    desktop = openLinuxDesktop([this](const std::string& line) { logged.push_back(line); });
    ASSERT_EQ(dynamic_cast<NullDesktop*>(desktop.get()), nullptr) << (logged.empty() ? "" : logged.back());
    ASSERT_TRUE(waitUntil([&] { return desktop->applicationElement(fixture->applicationPid()) != nullptr; }, 30s));
  }

  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "needs Chromium (Debian's chromium package)";
  }

  TempHome home;
  std::optional<FixtureApp> fixture;
  std::vector<std::string> logged;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<DebugLog> log =
      DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock, [](std::string_view) {});
};

// The three composers are editable elements named "Message"; a textarea is a
// text area, a contenteditable element (alone or deep in wrappers) a group.
// Fields inside display:none and visibility:hidden are not in the tree at all.
TEST_F(ChromiumPage, ShowsEachComposerAsAnEditableElementAndNoHiddenField) {
  for (const auto& [composer, role] : {std::pair{"textarea", Role::textArea}, std::pair{"contenteditable", Role::group},
                                       std::pair{"nested", Role::group}}) {
    SCOPED_TRACE(composer);
    start({std::string("composer=") + composer, "hidden=1", "messages=6"});
    if (HasFatalFailure()) return;
    const auto app = desktop->applicationElement(fixture->applicationPid());
    std::vector<Seen> all;
    const auto isComposer = [](const Seen& s) { return s.title == "Message" && s.settable == true; };
    ASSERT_TRUE(waitUntil(
        [&] {
          all = walk(*desktop, app);
          return std::any_of(all.begin(), all.end(), isComposer);
        },
        30s))
        << all.size() << " elements, no editable \"Message\"";
    const auto found = std::find_if(all.begin(), all.end(), isComposer);
    EXPECT_EQ(found->role, role);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Seen& s) {
      return s.value.find("Earlier answer 5") == 0;
    })) << "the earlier messages";
    for (const auto& s : all) {
      EXPECT_EQ((s.title + s.value).find("HIDDEN"), std::string::npos) << s.title << " " << s.value;
      EXPECT_EQ((s.title + s.value).find("INVISIBLE"), std::string::npos) << s.title << " " << s.value;
    }
    fixture.reset();
  }
}

// The product's composer search, paste and send button against the textarea
// page: each send reaches the page exactly once and is answered.
TEST_F(ChromiumPage, APastedPromptIsSentOnceByReturnAndByTheSendButton) {
  start({"composer=textarea", "messages=4", "steps=3", "step_ms=100"});
  if (HasFatalFailure()) return;
  AccessibilityActions actions(desktop, log);
  const auto pid = fixture->applicationPid();
  ASSERT_TRUE(waitUntil(
      [&] {
        actions.focusComposer(pid);
        return actions.composer() != nullptr;
      },
      30s));

  const std::string prompt = "why does the parser fail";
  desktop->setClipboardText(prompt);
  desktop->postKey(Key::V, true);
  ASSERT_TRUE(waitUntil([&] { return actions.composerText() == prompt; }, 10s)) << actions.composerText();
  desktop->postKey(Key::Return, false);
  EXPECT_EQ(payload(fixture->waitForLine("ANSWERED", 15s)), prompt);
  EXPECT_TRUE(waitUntil([&] { return actions.composerText().empty(); }, 5s));

  desktop->postKey(Key::V, true);
  ASSERT_TRUE(waitUntil([&] { return actions.composerText() == prompt; }, 10s)) << actions.composerText();
  actions.pressSendButton();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto lines = fixture->lines();
        return std::count(lines.begin(), lines.end(), "ANSWERED " + nlohmann::json(prompt).dump()) == 2;
      },
      15s));
  const auto lines = fixture->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SENT " + nlohmann::json(prompt).dump()), 2) << "once per send";
}

// Started with ACCESSIBILITY_ENABLED=1 alone, Chromium shows only its window
// frame; looking for the composer asks it for its page.
TEST_F(ChromiumPage, LookingForTheComposerBringsThePageOfARunningChromium) {
  start({"composer=textarea", "messages=4"}, false);
  if (HasFatalFailure()) return;
  AccessibilityActions actions(desktop, log);
  EXPECT_TRUE(waitUntil(
      [&] {
        actions.focusComposer(fixture->applicationPid());
        return actions.composer() != nullptr;
      },
      30s));
}

}  // namespace
}  // namespace deskwave::testing
