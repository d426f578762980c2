// The window reader's two ways of reading a real window through the Linux
// backend, element by element and as one tree in a few round trips, must give
// the same items, in the GTK and in the Qt fixture window, before and after
// the window's content changes.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "capture/ax_reply_extraction.h"
#include "desktop/fixture_app.h"
#include "inject/accessibility_actions.h"
#include "platform/desktop/linux/atspi_accessibility.h"
#include "platform/desktop/linux/linux_desktop.h"
#include "platform/runtime/virtual_time.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::Not;

// The backend's accessibility with only its per-element reads.
class PerElementAccessibility : public Accessibility {
 public:
  bool isTrusted() override { return true; }
  void promptForTrust() override {}
  UiElement applicationElement(std::int32_t pid) override { return atspi::applicationElement(pid); }
  std::optional<Role> role(const UiElement& e) override { return atspi::role(e); }
  std::optional<std::string> text(const UiElement& e, TextAttribute a) override { return atspi::text(e, a); }
  std::vector<UiElement> related(const UiElement& e, Relation r) override { return atspi::related(e, r); }
  std::optional<ScreenPoint> position(const UiElement& e) override { return atspi::position(e); }
  std::optional<ScreenSize> size(const UiElement& e) override { return atspi::size(e); }
  std::optional<bool> isValueSettable(const UiElement& e) override { return atspi::isValueSettable(e); }
  void focus(const UiElement& e) override { atspi::focus(e); }
  void exposeTree(const UiElement&) override {}
  void press(const UiElement& e) override { atspi::press(e); }
  bool sameElement(const UiElement& a, const UiElement& b) override { return atspi::sameElement(a, b); }
};

// ... and with its tree read as well, counting the trees it read.
class TreeReadingAccessibility final : public PerElementAccessibility {
 public:
  std::unique_ptr<ElementTree> readTree(const UiElement& root, int maxDepth, std::size_t maxElements) override {
    auto tree = atspi::readTree(root, maxDepth, maxElements);
    if (tree) ++treesRead;
    return tree;
  }
  int treesRead = 0;
};

std::string payload(const std::optional<std::string>& line) {
  if (!line) return "<no line>";
  return nlohmann::json::parse(line->substr(line->find(' ') + 1)).get<std::string>();
}

template <FixtureKind kind, int earlierMessages = 10>
class TreeReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
    ASSERT_NE(fixture.pid(), 0) << "the fixture window did not start";
    desktop = openLinuxDesktop([](const std::string&) {});
    ASSERT_EQ(dynamic_cast<NullDesktop*>(desktop.get()), nullptr);
    // Qt registers its tree on the bus a moment after the window shows.
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto app = atspi::applicationElement(fixture.pid());
          return app && !ax_reply::collectItems(perElement, app).empty();
        },
        10s));
    app = atspi::applicationElement(fixture.pid());
  }

  // The window read both ways, one right after the other; the tree must have
  // been read, not walked.
  void expectSameItemsBothWays(std::vector<ax_reply::Item>& read) {
    const int before = batched.treesRead;
    read = ax_reply::collectItems(batched, app);
    EXPECT_GT(batched.treesRead, before) << "the window was read as one tree";
    EXPECT_EQ(read, ax_reply::collectItems(perElement, app));
  }

  // Types a prompt into the composer and sends it; the full reply.
  std::string sendPromptAndWaitForReply(const std::string& prompt) {
    AccessibilityActions actions(desktop, log);
    actions.focusComposer(fixture.pid());
    desktop->setClipboardText(prompt);
    desktop->postKey(Key::V, true);
    EXPECT_TRUE(waitUntil([&] { return actions.composerText() == prompt; }, 5s)) << actions.composerText();
    actions.pressSendButton();
    EXPECT_EQ(payload(fixture.waitForLine("PROMPT", 5s)), prompt);
    return payload(fixture.waitForLine("REPLY", 15s));
  }

  void readsTheSameBeforeAndAfterAReply() {
    std::vector<ax_reply::Item> first;
    expectSameItemsBothWays(first);
    EXPECT_THAT(first, Contains(Field(&ax_reply::Item::text,
                                      "Earlier message 9: the parser returns an error when the input is empty.")));
    EXPECT_THAT(first, Contains(Field(&ax_reply::Item::text, std::string(ax_reply::kComposerMarker))));

    const std::string prompt = "explain the failing build";
    const auto reply = sendPromptAndWaitForReply(prompt);
    std::vector<ax_reply::Item> second;
    expectSameItemsBothWays(second);
    EXPECT_NE(second, first);
    EXPECT_THAT(second, Contains(Field(&ax_reply::Item::text, reply)));
    EXPECT_THAT(first, Not(Contains(Field(&ax_reply::Item::text, reply))));
    EXPECT_EQ(ax_reply::extractReply(second, prompt), reply);
  }

  TempHome home;
  FixtureApp fixture{kind, {"FIXTURE_EARLIER_MESSAGES=" + std::to_string(earlierMessages), "FIXTURE_REPLY_STEP_MS=20"}};
  std::shared_ptr<Desktop> desktop;
  PerElementAccessibility perElement;
  TreeReadingAccessibility batched;
  UiElement app;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<DebugLog> log =
      DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock, [](std::string_view) {});
};

using GtkTreeReadTest = TreeReadTest<FixtureKind::gtkChat>;
using QtTreeReadTest = TreeReadTest<FixtureKind::qtChat>;
// Qt lists thousands of children in one answer too slowly for the time-out:
// the tree then asks for them one by one.
using LongQtTreeReadTest = TreeReadTest<FixtureKind::qtChat, 3000>;

TEST_F(GtkTreeReadTest, TheTreeReadsAsTheWalkDoesBeforeAndAfterAReply) { readsTheSameBeforeAndAfterAReply(); }

TEST_F(QtTreeReadTest, TheTreeReadsAsTheWalkDoesBeforeAndAfterAReply) { readsTheSameBeforeAndAfterAReply(); }

TEST_F(LongQtTreeReadTest, AWindowOfThousandsOfMessagesReadsTheSameEitherWay) {
  std::vector<ax_reply::Item> read;
  expectSameItemsBothWays(read);
  EXPECT_GT(read.size(), 3000u);
}

TEST_F(GtkTreeReadTest, ATreeLargerThanAskedOrOfNoElementIsNotRead) {
  EXPECT_EQ(atspi::readTree(app, 70, 5), nullptr) << "more than 5 elements";
  EXPECT_EQ(atspi::readTree(nullptr, 70, 1000), nullptr);
  const auto tree = atspi::readTree(app, 70, 1000);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->nodes().front().role, Role::application);
  // Facts of a node the tree does not have are absent, not a failure.
  const auto facts = tree->read({ElementQuery{tree->nodes().size(), true, true, true, true, true}});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].value, std::nullopt);
  EXPECT_EQ(facts[0].position, std::nullopt);
}

}  // namespace
}  // namespace deskwave::testing
