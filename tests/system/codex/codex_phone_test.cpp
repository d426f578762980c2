// Codex from the phone, end to end: deskwave --headless in a temporary home,
// the real Codex CLI at the desk in a private tmux server of that home,
// answered by the loopback stand-in of the Responses API, and the phone's
// view through deskwave-phone over the local link.

#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/temp_home.h"
#include "system/codex/codex_session.h"
#include "system/codex/standin_texts.h"
#include "system/desktop_under_test.h"
#include "system/marked_processes.h"
#include "system/phone_watch.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CodexFromThePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DESKWAVE_ISOLATED")) GTEST_SKIP() << "needs the private network of run_isolated.sh";
    ASSERT_TRUE(fs::exists(DESKWAVE_CODEX)) << DESKWAVE_CODEX << " is missing: scripts/install-codex.sh installs it";
    project_ = home_.path() / "project";
    fs::create_directories(project_);
    standin_ = std::make_unique<ListeningProcess>(std::vector<std::string>{
        "/usr/bin/python3", DESKWAVE_RESPONSES_STANDIN, "--log", (home_.path() / "responses-standin.jsonl").string(),
        "--cwd", project_.string(), "--hold-after-tool", kHoldAfterTool});
    ASSERT_NE(standin_->port(), 0) << "the Responses API stand-in did not start: " << standin_->firstLine();
    prepareCodexHome(home_.path(), project_, "http://127.0.0.1:" + std::to_string(standin_->port()));

    // deskwave finds the session's tmux server as it finds a user's: its socket
    // lives under $TMUX_TMPDIR, here the temporary home.
    DesktopUnderTest::Options options;
    options.environment = {{"TMUX_TMPDIR", home_.path().string()}};
    desktop_ = std::make_unique<DesktopUnderTest>(home_, options);
    ASSERT_TRUE(desktop_->ready()) << desktop_->log();
    watch_ = std::make_unique<PhoneWatch>("Codex");

    codex_ = std::make_unique<CodexSession>(CodexSession::Options{
        .binary = DESKWAVE_CODEX, .tmux = DESKWAVE_TMUX, .home = home_.path(), .project = project_});
    ASSERT_TRUE(codex_->waitUntilIdle(60s)) << "Codex did not reach its prompt:\n" << codex_->screen();
  }

  void TearDown() override {
    if (!codex_) return;
    if (HasFailure()) std::cerr << "screen:\n" << codex_->screen() << "\ndeskwave's log:\n" << desktop_->log();
    codex_->stop();
    EXPECT_THAT(codex_->survivors(), IsEmpty()) << "every process of the session has ended";
  }

  static void sendFromPhone(const std::string& text) {
    const auto sent = phone(local({"send", "--target", "Codex", text}));
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  }

  // The running turn the phone's Codex tab shows; null when none runs.
  static Json codexTurn() {
    const auto status = Json::parse(phone(local({"--json", "status"})).out, nullptr, false);
    return status.is_object() && status.contains("Codex") ? status["Codex"] : Json();
  }

  TempHome home_;
  fs::path project_;
  std::unique_ptr<ListeningProcess> standin_;
  std::unique_ptr<DesktopUnderTest> desktop_;
  std::unique_ptr<PhoneWatch> watch_;
  std::unique_ptr<CodexSession> codex_;
};

// A prompt of several lines in several scripts reaches the model whole (the
// stand-in answers with the prompt it got), its echo is not sent back, and
// the reply reaches the phone once, for the tab Codex.
TEST_F(CodexFromThePhone, APromptIsTypedIntoTheSessionWholeAndAnsweredOnce) {
  const std::string prompt =
      "Please ECHO BACK:\nzweite Zeile \u2014 \u00abGr\u00fc\u00dfe\u00bb "
      "\u65e5\u672c\u8a9e \U0001F680";
  ASSERT_NO_FATAL_FAILURE(sendFromPhone(prompt));
  ASSERT_TRUE(watch_->waitForReplies(1)) << codex_->screen() << desktop_->log();
  watch_->settle(kQuietWindow);
  EXPECT_THAT(watch_->received(), ElementsAre(Mirrored{"assistant", "You wrote:\n" + prompt}));
  EXPECT_THAT(watch_->otherTargets(), IsEmpty());
  EXPECT_THAT(desktop_->log(), ::testing::HasSubstr("TERMINAL: typed into tmux pane"));
}

// While Codex works the phone's Codex tab shows the running turn and what
// Codex said so far; the turn ends with the reply.
TEST_F(CodexFromThePhone, TheTabShowsTheRunningTurnUntilTheReply) {
  ASSERT_NO_FATAL_FAILURE(sendFromPhone("Please RUN SHELL now"));
  Json turn;
  EXPECT_TRUE(waitForGently(
      [&] {
        turn = codexTurn();
        return turn.is_object() && turn.value("partial", "") == kShellPreamble;
      },
      60s))
      << turn.dump() << codex_->screen();
  ASSERT_TRUE(watch_->waitForReplies(1)) << codex_->screen() << desktop_->log();
  EXPECT_THAT(watch_->received(), ElementsAre(Mirrored{"assistant", kShellReply}));
  EXPECT_TRUE(fs::exists(project_ / "made-by-codex.txt")) << "the command ran";
  EXPECT_TRUE(waitForGently([&] { return codexTurn().is_null(); }, 10s)) << "the turn ended: " << codexTurn().dump();
}

}  // namespace
}  // namespace deskwave::testing
