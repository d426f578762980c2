#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/fixture_app.h"
#include "inject/accessibility_actions.h"
#include "inject/composer_search.h"
#include "inject/standard_watcher.h"
#include "inject/window_paster.h"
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

// The paste pipeline and the window reader with each composer kind, under
// conversations of 0, 300 and 3,000 earlier messages: the prompt is typed and
// sent once, and the reply read once. Chromium is started as the README says
// (ACCESSIBILITY_ENABLED=1 alone): the composer search brings its page.
struct PageCase {
  std::string composer;
  int messages;
};

class ChromiumPipeline : public ChromiumPage, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ChromiumPipeline, APromptIsTypedOnceAndItsReplyReadOnce) {
  const auto& c = GetParam();
  // With hidden fields and labels elsewhere on the page, which nothing may take for the composer.
  start({"composer=" + c.composer, "messages=" + std::to_string(c.messages), "hidden=1", "steps=3", "step_ms=200"},
        false);
  if (HasFatalFailure()) return;
  const auto pid = fixture->applicationPid();
  // The page is built a moment after it is asked for, longer than the
  // pipeline's own wait in virtual time.
  ASSERT_TRUE(waitUntil([&] { return findComposer(*desktop, pid).composer != nullptr; }, 60s));
  std::string name;
  for (const auto& app : desktop->runningApplications())
    if (app.pid == pid) name = app.name;
  ASSERT_FALSE(name.empty()) << "Chromium's window is among the running applications";

  auto paster = WindowPaster::create(runtime, desktop, log, standardWatcherFactory(runtime, desktop, home.path(), log));
  std::vector<std::string> replies;
  paster->onResponse = [&](const std::string& target, const std::string& text) {
    replies.push_back(target + "|" + text);
  };
  const std::string prompt = "why does the parser fail after " + std::to_string(c.messages) + " messages";
  paster->pasteGeneric(prompt, name);
  // The pipeline's delays pass in virtual time; between its steps the real
  // window gets the time it needs to take the keystrokes.
  time->advance(Seconds(0.75));
  auto& actions = paster->actions();
  ASSERT_TRUE(actions.composer()) << "the composer was found";
  ASSERT_TRUE(waitUntil([&] { return actions.composerText() == prompt; }, 10s)) << actions.composerText();
  time->advance(Seconds(0.35));
  EXPECT_EQ(payload(fixture->waitForLine("SENT", 10s)), prompt);
  EXPECT_EQ(payload(fixture->waitForLine("ANSWERED", 20s)), prompt);
  time->advance(Seconds(30));
  EXPECT_THAT(replies, ::testing::ElementsAre(name + "|Answer to: " + prompt));
  const auto lines = fixture->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("SENT ", 0) == 0; }), 1)
      << "typed and sent once";
  EXPECT_EQ(paster->lastPasteHint.get(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Composers, ChromiumPipeline,
                         ::testing::Values(PageCase{"textarea", 0}, PageCase{"textarea", 300},
                                           PageCase{"textarea", 3000}, PageCase{"contenteditable", 0},
                                           PageCase{"contenteditable", 300}, PageCase{"contenteditable", 3000},
                                           PageCase{"nested", 300}),
                         [](const ::testing::TestParamInfo<PageCase>& info) {
                           return info.param.composer + std::to_string(info.param.messages);
                         });

}  // namespace
}  // namespace deskwave::testing
