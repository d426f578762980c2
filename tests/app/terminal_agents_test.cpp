// The controller with tools that live in a terminal: Claude Code and Codex
// without a window of their own, answered by their own conversation mirrors.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "app/controller_fixture.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;

using TerminalAgentsTest = ControllerTest;

// With neither a window nor a terminal session of the tool, nothing is typed
// anywhere and the hint names the tool.
TEST_F(TerminalAgentsTest, APromptForAnAgentThatRunsNowhereIsTypedNowhere) {
  struct Case {
    std::string target;
    std::shared_ptr<FakeChatApp> window;
    std::string named;
  };
  started();
  for (const auto& c : std::vector<Case>{{"Code", claudeApp, "Claude Code"}, {"codex", codexApp, "Codex"}}) {
    SCOPED_TRACE(c.target);
    c.window->app->info.regular = false;  // no window of that name
    desktop->clearEvents();
    paster->lastPasteHint.set(std::nullopt);
    server->onMessage(c.target, "hello there");
    time->advance(Seconds(5));
    for (auto* app : {cursorApp.get(), claudeApp.get(), codexApp.get()}) EXPECT_THAT(app->submitted, IsEmpty());
    EXPECT_THAT(desktop->eventTexts("key "), IsEmpty());
    EXPECT_THAT(paster->lastPasteHint.get(), Optional(HasSubstr(c.named)));
    EXPECT_THAT(server->turnsStarted, IsEmpty()) << "the tool's own activity monitor reports its turns";
  }
}

// Codex's mirror answers a phone prompt typed into its terminal: the echo is
// not sent back, the reply goes out once as "Codex", and neither touches
// Claude's mirror, whose echo record is its own.
TEST_F(TerminalAgentsTest, CodexInATerminalIsAnsweredByItsOwnMirror) {
  codexApp->app->info.regular = false;
  settings->setString(keys::relayPin, "Blue-Heron-4711");
  started();
  server->onMessage("codex", "fix the build");
  time->advance(Seconds(5));

  claudeMonitor->onUserPrompt("fix the build");  // the same words typed into Claude at the desk
  codexMirror->onUserPrompt("fix the build");    // the echo of the phone's prompt
  codexMirror->onReply("Fixed: a missing include.");
  codexMirror->onUserPrompt("now run the tests");  // typed at the desk
  const auto pending = controller->outbox().pending();
  std::vector<std::tuple<std::string, std::string, std::string>> sent;
  sent.reserve(pending.size());
  for (const auto& item : pending) sent.emplace_back(item.target, item.role, item.text);
  EXPECT_THAT(sent, ElementsAre(std::tuple("Claude", "user", "fix the build"),
                                std::tuple("Codex", "assistant", "Fixed: a missing include."),
                                std::tuple("Codex", "user", "now run the tests")));
  EXPECT_EQ(relay->sent, pending);
  EXPECT_THAT(push->pushes, ElementsAre(Push{"Codex", "Fixed: a missing include.", false}));
}

// Images for an agent in a terminal are saved and named in the prompt, one
// path a line after the text; the prompt as typed is what its transcript will
// echo, so that is what the echo record holds.
TEST_F(TerminalAgentsTest, ImagesForATerminalAgentAreNamedInThePromptItsEchoMatches) {
  claudeApp->app->info.regular = false;
  started();
  server->onAttach("claude", "what is wrong here?", {{"screen.png", "iVBORw0KGgo="}, {"log.png", "iVBORw0KGgo="}});
  time->advance(Seconds(5));
  std::vector<std::string> saved;
  for (const auto& file : std::filesystem::directory_iterator(home.paths().attachmentsDir()))
    saved.push_back(file.path().string());
  ASSERT_EQ(saved.size(), 2u);
  std::sort(saved.begin(), saved.end(), [](const std::string& a, const std::string& b) {
    return a.ends_with("screen.png") > b.ends_with("screen.png");  // in the order sent
  });
  claudeMonitor->onUserPrompt("what is wrong here?\n" + saved[0] + "\n" + saved[1]);
  EXPECT_THAT(controller->outbox().pending(), IsEmpty()) << "the echo of the phone's prompt is not mirrored back";
  EXPECT_THAT(desktop->eventTexts("key "), IsEmpty()) << "no window of Claude: nothing typed through a window";
}

// Codex reports no turns through hooks: its activity monitor starts and ends
// the tab's turn, and the partial text goes to the same tab.
TEST_F(TerminalAgentsTest, AnActivityMonitorStartsAndEndsItsTabsTurn) {
  started();
  EXPECT_EQ(codexMirror->starts, 1);
  EXPECT_EQ(codexActivity->starts, 1);
  codexActivity->onTurnRunning(true);
  codexActivity->onPartial(std::string("Reading the build log"));
  codexActivity->onTurnRunning(false);
  EXPECT_THAT(server->turnsStarted, ElementsAre("Codex"));
  EXPECT_THAT(server->partials,
              ElementsAre(std::pair{std::string("Codex"), std::optional<std::string>("Reading the build log")}));
  EXPECT_THAT(server->suppressed, ElementsAre(std::pair{std::string("Codex"), true}));
}

}  // namespace
}  // namespace deskwave::testing
