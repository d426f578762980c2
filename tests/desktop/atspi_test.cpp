#include <glib.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/fixture_app.h"
#include "platform/desktop/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Optional;

struct Seen {
  Role role = Role::unknown;
  std::string title;
  std::optional<std::string> value;
  std::optional<std::string> placeholder;
  std::optional<bool> settable;
  std::optional<ScreenPoint> position;
  std::optional<ScreenSize> size;
  UiElement element;
};

// Every element under the application's windows, parent before children.
std::vector<Seen> walk(const UiElement& app) {
  std::vector<Seen> out;
  std::function<void(const UiElement&, int)> visit = [&](const UiElement& e, int depth) {
    if (depth > 40) return;
    out.push_back({atspi::role(e).value_or(Role::unknown), atspi::text(e, TextAttribute::title).value_or(""),
                   atspi::text(e, TextAttribute::value), atspi::text(e, TextAttribute::placeholder),
                   atspi::isValueSettable(e), atspi::position(e), atspi::size(e), e});
    for (const auto& child : atspi::related(e, Relation::children)) visit(child, depth + 1);
  };
  for (const auto& window : atspi::related(app, Relation::windows)) visit(window, 0);
  return out;
}

const Seen* find(const std::vector<Seen>& all, const std::function<bool(const Seen&)>& wanted) {
  for (const auto& s : all)
    if (wanted(s)) return &s;
  return nullptr;
}

class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
    ASSERT_EQ(atspi::connect(), std::nullopt);
    ASSERT_NE(fixture.pid(), 0) << "the fixture chat window did not start";
    ASSERT_TRUE(waitUntil([&] { return atspi::applicationElement(fixture.pid()) != nullptr; }, 10s));
    app = atspi::applicationElement(fixture.pid());
  }

  FixtureApp fixture;
  UiElement app;
};

TEST_F(AtspiTest, TheFixturesTreeReadsInTheLayersTerms) {
  const auto all = walk(app);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().role, Role::window);
  EXPECT_EQ(all.front().title, "Fixture Chat");

  const auto* composer = find(all, [](const Seen& s) { return s.role == Role::textArea; });
  ASSERT_TRUE(composer) << "the multi-line composer";
  EXPECT_THAT(composer->settable, Optional(true));
  EXPECT_THAT(composer->value, Optional(std::string()));
  ASSERT_TRUE(composer->position && composer->size);
  EXPECT_GT(composer->size->width, 300);
  EXPECT_GE(composer->size->height, 60);

  const auto* answer = find(all, [](const Seen& s) { return s.role == Role::textField; });
  ASSERT_TRUE(answer) << "the single-line answer field";
  EXPECT_THAT(answer->placeholder, Optional(std::string("Type your answer")));
  EXPECT_THAT(answer->settable, Optional(true));
  EXPECT_LT(answer->size->width, composer->size->width);
  EXPECT_GT(answer->position->y, composer->position->y) << "below the composer";

  const auto* send = find(all, [](const Seen& s) { return s.role == Role::button && s.title == "Send"; });
  ASSERT_TRUE(send);
  EXPECT_GT(send->position->x, composer->position->x + composer->size->width - 40) << "at the composer's right end";
  EXPECT_THAT(send->settable, Optional(false));

  EXPECT_TRUE(find(all, [](const Seen& s) { return s.role == Role::button && s.title == "Submit answer"; }));
  EXPECT_TRUE(atspi::sameElement(composer->element, composer->element));
  EXPECT_FALSE(atspi::sameElement(composer->element, answer->element));
  EXPECT_THAT(atspi::applicationName(fixture.pid()), Optional(::testing::Not(std::string())));
}

TEST_F(AtspiTest, PressingAButtonRunsItsAction) {
  const auto all = walk(app);
  const auto* submit = find(all, [](const Seen& s) { return s.role == Role::button && s.title == "Submit answer"; });
  ASSERT_TRUE(submit);
  atspi::press(submit->element);
  EXPECT_EQ(fixture.waitForLine("ANSWER", 5s), "ANSWER \"\"");
}

TEST_F(AtspiTest, AnUnknownProcessAndForeignElementsReadAsAbsent) {
  EXPECT_EQ(atspi::applicationElement(999999), nullptr);
  const UiElement none;
  EXPECT_EQ(atspi::role(none), std::nullopt);
  EXPECT_EQ(atspi::text(none, TextAttribute::value), std::nullopt);
  EXPECT_TRUE(atspi::related(none, Relation::children).empty());
  EXPECT_EQ(atspi::isValueSettable(none), std::nullopt);
  atspi::press(none);
  atspi::focus(none);
}

// GLib's default main context iterated on a thread of its own, as Qt's event
// loop iterates it on the main thread, recording every socket it waits on.
class DefaultContextLoop {
 public:
  DefaultContextLoop() {
    {
      std::lock_guard lock(mutex());
      sockets().clear();
    }
    g_main_context_set_poll_func(g_main_context_default(), &DefaultContextLoop::recordingPoll);
    thread_ = std::thread([this] {
      while (!stop_) g_main_context_iteration(g_main_context_default(), TRUE);
    });
  }
  ~DefaultContextLoop() {
    stop_ = true;
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
    g_main_context_set_poll_func(g_main_context_default(), nullptr);
  }
  DefaultContextLoop(const DefaultContextLoop&) = delete;
  DefaultContextLoop& operator=(const DefaultContextLoop&) = delete;

  // Every socket the loop has waited on since it started, taken once it has
  // woken and gone back to waiting.
  static std::set<int> socketsEverWatched() {
    std::uint64_t from = 0;
    {
      std::lock_guard lock(mutex());
      from = polls();
    }
    g_main_context_wakeup(g_main_context_default());
    const bool polledAgain = waitUntil(
        [&] {
          std::lock_guard lock(mutex());
          return polls() > from;
        },
        5s);
    EXPECT_TRUE(polledAgain) << "the loop went back to waiting";
    std::lock_guard lock(mutex());
    return sockets();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<int>& sockets() {
    static std::set<int> s;
    return s;
  }
  static std::uint64_t& polls() {
    static std::uint64_t n = 0;
    return n;
  }
  static gint recordingPoll(GPollFD* fds, guint count, gint timeout) {
    {
      std::lock_guard lock(mutex());
      for (guint i = 0; i < count; ++i) {
        struct stat facts {};
        if (fstat(fds[i].fd, &facts) == 0 && S_ISSOCK(facts.st_mode)) sockets().insert(fds[i].fd);
      }
      ++polls();
    }
    return g_poll(fds, count, timeout);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The accessibility library's connections are dispatched only by our own
// calls: GLib's default context, which another loop of the process may run
// without our lock, never watches them, not even while a call that opens an
// application's own connection is under way.
class AtspiBusContextTest : public ::testing::TestWithParam<FixtureKind> {};

TEST_P(AtspiBusContextTest, ReadingATreeLeavesGLibsDefaultContextAlone) {
  if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
  DefaultContextLoop loop;
  ASSERT_EQ(atspi::connect(), std::nullopt);
  FixtureApp fixture(GetParam());
  ASSERT_NE(fixture.pid(), 0) << "the fixture window did not start";
  ASSERT_TRUE(waitUntil([&] { return atspi::applicationElement(fixture.pid()) != nullptr; }, 10s));
  const auto app = atspi::applicationElement(fixture.pid());
  // The application is listed a moment before its window is on the bus.
  ASSERT_TRUE(waitUntil([&] { return !walk(app).empty(); }, 10s));
  for (int round = 0; round < 5; ++round) {
    const auto all = walk(app);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().role, Role::window);
    EXPECT_TRUE(find(all, [](const Seen& s) { return s.role == Role::textArea; })) << "round " << round;
    EXPECT_THAT(DefaultContextLoop::socketsEverWatched(), ::testing::IsEmpty()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BothToolkits, AtspiBusContextTest,
                         ::testing::Values(FixtureKind::gtkChat, FixtureKind::qtChat),
                         [](const auto& info) { return info.param == FixtureKind::gtkChat ? "Gtk" : "Qt"; });

// The Qt window (accessibility on through its environment) in the same terms.
TEST(AtspiQtTest, TheQtWindowsComposerAndSendButtonRead) {
  if (!inTestSession()) GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
  ASSERT_EQ(atspi::connect(), std::nullopt);
  FixtureApp fixture(FixtureKind::qtChat);
  ASSERT_NE(fixture.pid(), 0) << "the Qt fixture window did not start";
  std::vector<Seen> all;
  // Qt registers its tree on the bus a moment after the window shows.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto app = atspi::applicationElement(fixture.pid());
        if (app) all = walk(app);
        return find(all, [](const Seen& s) { return s.role == Role::button; }) != nullptr;
      },
      10s));
  EXPECT_EQ(all.front().role, Role::window);
  EXPECT_EQ(all.front().title, "Fixture Qt Chat");
  const auto* composer = find(all, [](const Seen& s) { return s.role == Role::textArea; });
  ASSERT_TRUE(composer) << "the multi-line composer";
  EXPECT_EQ(composer->title, "Message");
  EXPECT_THAT(composer->settable, Optional(true));
  EXPECT_THAT(composer->value, Optional(std::string()));
  const auto* send = find(all, [](const Seen& s) { return s.role == Role::button && s.title == "Send"; });
  ASSERT_TRUE(send && send->position && composer->position && composer->size);
  EXPECT_GT(send->position->x, composer->position->x + composer->size->width - 40) << "at the composer's right end";
}

TEST(AtspiActionTest, PressActionsAreKnownInAnyLetterCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"click", true},     {"Click", true},    {"Press", true},   {"press", true},
      {"ACTIVATE", true},  {"activate", true}, {"", false},       {"SetFocus", false},
      {"showMenu", false}, {"pressed", false}, {"toggle", false}, {"click ", false},
  };
  for (const auto& [name, pressing] : cases) EXPECT_EQ(atspi::isPressAction(name), pressing) << '"' << name << '"';
}

TEST(AtspiRoleTest, RolesMapToTheLayersNames) {
  const std::vector<std::tuple<int, bool, Role>> cases = {
      {ATSPI_ROLE_TEXT, true, Role::textArea},       {ATSPI_ROLE_TEXT, false, Role::textField},
      {ATSPI_ROLE_ENTRY, false, Role::textField},    {ATSPI_ROLE_PASSWORD_TEXT, false, Role::textField},
      {ATSPI_ROLE_PUSH_BUTTON, false, Role::button}, {ATSPI_ROLE_LABEL, false, Role::staticText},
      {ATSPI_ROLE_STATIC, false, Role::staticText},  {ATSPI_ROLE_PARAGRAPH, true, Role::staticText},
      {ATSPI_ROLE_HEADING, false, Role::heading},    {ATSPI_ROLE_LINK, false, Role::link},
      {ATSPI_ROLE_TABLE_CELL, false, Role::cell},    {ATSPI_ROLE_PANEL, false, Role::group},
      {ATSPI_ROLE_SECTION, false, Role::group},      {ATSPI_ROLE_FILLER, false, Role::group},
      {ATSPI_ROLE_COMBO_BOX, false, Role::comboBox}, {ATSPI_ROLE_FRAME, false, Role::window},
  };
  for (const auto& [atspiRole, multiLine, role] : cases)
    EXPECT_EQ(atspi::roleFor(atspiRole, multiLine), role) << atspiRole;
}

}  // namespace
}  // namespace deskwave::testing
