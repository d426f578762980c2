// The running bridge follows the set-up stored by another process (the command
// line): it starts once the user is signed in with tools chosen, stops on
// sign-out and starts again on the next sign-in.

#include <gmock/gmock.h>

#include "app/controller_fixture.h"
#include "platform/crypto/crypto.h"

namespace deskwave::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Seconds kCheck(AppController::kSetupCheckPeriod);

class SetupFollowTest : public ControllerTest {
 protected:
  // A computer not set up yet, with the bridge launched and waiting.
  void launchNotSetUp() {
    settings->remove(keys::selectedTools);
    settings->remove(keys::onboardingDone);
    setSignedIn(false);
    make()->onShowSetup = [this] { ++setupShown; };
    controller->launch();
    ASSERT_FALSE(controller->started.get());
    ASSERT_EQ(setupShown, 1);
  }
  // What `deskwave login` stores.
  void signInElsewhere() {
    settings->setString(AuthState::subKey, "ABC-123");
    settings->setString(AuthState::userKey, "me@example.com");
  }
  // What `deskwave tools select` stores.
  void chooseToolsElsewhere(std::vector<std::string> tools) {
    settings->setStringList(keys::selectedTools, std::move(tools));
    settings->setBool(keys::onboardingDone, true);
  }

  int setupShown = 0;
  const std::string room = sha256Hex("abc-123:Deskwave-room-v1");
};

TEST_F(SetupFollowTest, SetUpFinishedElsewhereStartsTheBridgeAndSignOutStopsIt) {
  launchNotSetUp();
  signInElsewhere();
  time->advance(kCheck);
  EXPECT_FALSE(controller->started.get()) << "signed in, but no tools chosen yet";
  EXPECT_EQ(server->starts, 0);

  chooseToolsElsewhere({"Cursor"});
  time->advance(kCheck);
  ASSERT_TRUE(controller->started.get());
  EXPECT_EQ(server->starts, 1);
  EXPECT_THAT(relay->rooms, ElementsAre(room));
  ASSERT_TRUE(server->tabsProvider);
  EXPECT_THAT(server->tabsProvider(), ElementsAre("Cursor"));
  EXPECT_THAT(logged(), Contains("\u25B6\uFE0F Set-up complete (signed in, AI tools chosen) \u2192 bridge started"));

  // `deskwave logout`: both links close, and what the tools' monitors see goes nowhere.
  settings->remove(AuthState::userKey);
  time->advance(kCheck);
  EXPECT_FALSE(controller->started.get());
  EXPECT_EQ(server->stops, 1);
  EXPECT_EQ(relay->stops, 1);
  EXPECT_EQ(setupShown, 2) << "how to set up is said again";
  EXPECT_THAT(logged(), Contains("\u23F9\uFE0F Signed out \u2192 bridge stopped"));
  claudeMonitor->onReply("written while signed out");
  claudeCockpit->onPartial(std::string("thinking"));
  time->advance(kCheck * 3);
  EXPECT_THAT(controller->outbox().pending(), IsEmpty());
  EXPECT_THAT(push->pushes, IsEmpty());
  EXPECT_THAT(server->partials, IsEmpty());
  EXPECT_EQ(server->stops, 1) << "stopped once";

  // `deskwave login` again: everything starts anew, the monitors keep running.
  signInElsewhere();
  time->advance(kCheck);
  ASSERT_TRUE(controller->started.get());
  EXPECT_EQ(server->starts, 2);
  EXPECT_THAT(relay->rooms, ElementsAre(room, room)) << "started again, not moved";
  EXPECT_THAT(relay->restarts, IsEmpty());
  EXPECT_EQ(claudeMonitor->starts, 1);
  EXPECT_EQ(claudeCockpit->starts, 1);
  claudeMonitor->onReply("written while signed in");
  time->advance(kCheck);
  ASSERT_EQ(controller->outbox().pending().size(), 1u);
  EXPECT_EQ(controller->outbox().pending()[0].text, "written while signed in");
}

TEST_F(SetupFollowTest, ToolsUnchosenElsewhereStopTheBridgeAndNothingChangedDoesNothing) {
  make()->launch();
  time->advance(kCheck * 5);
  EXPECT_EQ(server->starts, 1);
  EXPECT_EQ(server->stops, 0);

  // Another account signed in on the command line, which clears the tools chosen.
  settings->remove(keys::selectedTools);
  settings->setBool(keys::onboardingDone, false);
  time->advance(kCheck);
  EXPECT_FALSE(controller->started.get());
  EXPECT_EQ(server->stops, 1);
  EXPECT_THAT(logged(), Contains("\u23F9\uFE0F No AI tools chosen any more \u2192 bridge stopped"));
}

TEST_F(SetupFollowTest, ToolsChosenAgainElsewhereReachThePhones) {
  make()->launch();
  relay->peerConnected.set(true);
  chooseToolsElsewhere({"Zed", "Cursor"});
  time->advance(kCheck);
  EXPECT_THAT(server->tabsProvider(), ElementsAre("Zed", "Cursor"));
  ASSERT_FALSE(relay->tabsSent.empty());
  EXPECT_THAT(relay->tabsSent.back(), ElementsAre("Zed", "Cursor"));
  EXPECT_EQ(server->starts, 1);
}

// Stopped by the set-up window's own sign-out, the bridge leaves the relay
// phone's snapshot requests behind: nothing is sent to a room it has left.
TEST_F(SetupFollowTest, AStoppedBridgeSendsNoSnapshots) {
  settings->setString(AuthState::subKey, "ABC-123");
  make()->launch();
  relay->onCapabilities({wire::kCapStatus});
  const auto sent = relay->statusSent.size();
  ASSERT_GE(sent, 1u);
  auth->signOut();
  time->advance(kCheck);
  ASSERT_FALSE(controller->started.get());
  server->status = R"({"Cursor":{"running":true}})";
  time->advance(kCheck * 5);
  EXPECT_EQ(relay->statusSent.size(), sent);
}

}  // namespace
}  // namespace deskwave::testing
