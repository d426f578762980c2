// The Codex mirror and activity tab against the real Codex CLI: Codex at the
// desk in a private tmux server of a temporary home, answered by a loopback
// stand-in of the Responses API (responses_standin.py), and Deskwave's
// CodexSessionMonitor and CodexActivityMonitor on a real runtime following
// that home. Each test is one kind of desk turn; each checks the exact
// prompts and replies mirrored, and what the activity tab heard.

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/codex/codex_activity_monitor.h"
#include "agents/codex/codex_session_monitor.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/store/memory_settings_store.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "system/codex/codex_session.h"
#include "system/codex/standin_texts.h"
#include "system/marked_processes.h"
#include "system/test_files.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the hooks heard, from the main thread, read by the test's.
class Heard {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(what));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  bool contains(const std::string& what) const {
    const auto all = items();
    return std::find(all.begin(), all.end(), what) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

class CodexAtTheDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DESKWAVE_ISOLATED")) GTEST_SKIP() << "needs the private network of run_isolated.sh";
    ASSERT_TRUE(fs::exists(DESKWAVE_CODEX)) << DESKWAVE_CODEX << " is missing: scripts/install-codex.sh installs it";

    project_ = home_.path() / "project";
    fs::create_directories(project_);
    std::ofstream(project_ / "AGENTS.md") << "Answer politely.\n";
    standinLog_ = home_.path() / "responses-standin.jsonl";
    standin_ = std::make_unique<ListeningProcess>(
        std::vector<std::string>{"/usr/bin/python3", DESKWAVE_RESPONSES_STANDIN, "--log", standinLog_.string(), "--cwd",
                                 project_.string(), "--hold-after-tool", kHoldAfterTool});
    ASSERT_NE(standin_->port(), 0) << "the Responses API stand-in did not start: " << standin_->firstLine();
    prepareCodexHome(home_.path(), project_, "http://127.0.0.1:" + std::to_string(standin_->port()));

    mainLoop_ = std::thread([this] { asio_.runMainLoop(); });
    const auto& runtime = asio_.runtime();
    log_ = DebugLog::create(home_.path() / "deskwave-debug.log", runtime.main, runtime.clock,
                            [this](std::string_view line) { logged_.add(std::string(line)); });
    mirror_ = CodexSessionMonitor::create(runtime, home_.path(), std::make_shared<MemorySettingsStore>(), log_);
    mirror_->onUserPrompt = [this](const std::string& text) { mirrored_.add("prompt: " + text); };
    mirror_->onReply = [this](const std::string& text) { mirrored_.add("reply: " + text); };
    activity_ = CodexActivityMonitor::create(runtime, home_.path());
    activity_->onPartial = [this](const std::optional<std::string>& text) {
      activityHeard_.add(text ? "partial: " + *text : "no partial");
    };
    activity_->onTurnRunning = [this](bool running) { activityHeard_.add(running ? "running" : "ended"); };
    runtime.main->post([mirror = mirror_, activity = activity_] {
      mirror->start();
      activity->start();
    });

    codex_ = std::make_unique<CodexSession>(CodexSession::Options{
        .binary = DESKWAVE_CODEX, .tmux = DESKWAVE_TMUX, .home = home_.path(), .project = project_});
    ASSERT_TRUE(codex_->waitUntilIdle(60s)) << "Codex did not reach its prompt:\n" << codex_->screen();
  }

  void TearDown() override {
    if (codex_) {
      if (HasFailure()) keepForDiagnosis();
      const auto killed = codex_->stop();
      if (!killed.empty())
        std::cerr << "outlived the tmux server and were killed:\n" << ::testing::PrintToString(killed) << "\n";
      EXPECT_THAT(codex_->survivors(), IsEmpty()) << "every process of the session has ended";
    }
    // The monitors go on the main thread, where their hooks run.
    asio_.runtime().main->post([this] {
      mirror_.reset();
      activity_.reset();
      asio_.stop();
    });
    if (mainLoop_.joinable()) mainLoop_.join();
  }

  // Types a prompt once Codex waits for one.
  void submit(const std::string& text) {
    ASSERT_TRUE(codex_->waitUntilIdle(60s)) << codex_->screen();
    ASSERT_TRUE(codex_->submit(text)) << "the prompt was not taken:\n" << codex_->screen();
  }

  // What the mirror reported once `replies` replies came and nothing more did.
  std::vector<std::string> mirroredAfter(std::size_t replies) {
    const auto count = [this] {
      const auto all = mirrored_.items();
      return static_cast<std::size_t>(
          std::count_if(all.begin(), all.end(), [](const std::string& m) { return m.starts_with("reply: "); }));
    };
    EXPECT_TRUE(waitFor([&] { return count() >= replies; }, 60s)) << codex_->screen();
    EXPECT_TRUE(codex_->waitUntilIdle(30s)) << codex_->screen();
    std::this_thread::sleep_for(kQuietWindow);
    return mirrored_.items();
  }

  // Copies the rollout, the stand-in's log, the screen and the debug log into
  // the build folder, named after the test.
  void keepForDiagnosis() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder = fs::path(DESKWAVE_CODEX_ARTIFACTS) / info->name();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (const auto file = codex_->rollout()) fs::copy_file(*file, folder / "rollout.jsonl", ec);
    fs::copy_file(standinLog_, folder / "responses-standin.jsonl", ec);
    std::ofstream(folder / "screen.txt") << codex_->screen();
    std::ofstream out(folder / "deskwave.log");
    for (const auto& line : logged_.items()) out << line << "\n";
    for (const auto& line : activityHeard_.items()) out << "activity: " << line << "\n";
    std::cerr << "kept for diagnosis in " << folder << "\n";
  }

  TempHome home_;
  fs::path project_;
  fs::path standinLog_;
  std::unique_ptr<ListeningProcess> standin_;
  AsioRuntime asio_;
  std::thread mainLoop_;
  Heard logged_;
  Heard mirrored_;
  Heard activityHeard_;
  std::shared_ptr<DebugLog> log_;
  std::shared_ptr<CodexSessionMonitor> mirror_;
  std::shared_ptr<CodexActivityMonitor> activity_;
  std::unique_ptr<CodexSession> codex_;
};

TEST_F(CodexAtTheDesk, APlainPromptAndItsReplyAreMirroredOnce) {
  ASSERT_NO_FATAL_FAILURE(submit("Say hello plainly"));
  EXPECT_THAT(mirroredAfter(1), ElementsAre("prompt: Say hello plainly", "reply: " + kPlainReply));
}

TEST_F(CodexAtTheDesk, AShellToolTurnMirrorsItsFinalReplyAndShowsItsPreambleWhileRunning) {
  ASSERT_NO_FATAL_FAILURE(submit("Please RUN SHELL now"));
  // The stand-in holds the final reply: meanwhile the tab shows the turn
  // running with what Codex said before the command.
  EXPECT_TRUE(waitFor([&] { return activityHeard_.contains("partial: " + kShellPreamble); }, 30s))
      << ::testing::PrintToString(activityHeard_.items()) << codex_->screen();
  EXPECT_THAT(mirroredAfter(1), ElementsAre("prompt: Please RUN SHELL now", "reply: " + kShellReply));
  EXPECT_TRUE(fs::exists(project_ / "made-by-codex.txt")) << "the command ran";
  EXPECT_TRUE(waitFor([&] { return activityHeard_.contains("ended"); }, 10s));
  auto heard = activityHeard_.items();
  // Between the preamble and the end, at most the whole text may show (if a
  // poll fell between the last message and the end of the turn).
  std::erase(heard, "partial: " + kShellPreamble + "\n" + kShellReply);
  EXPECT_THAT(heard, ElementsAre("running", "partial: " + kShellPreamble, "no partial", "ended"));
}

TEST_F(CodexAtTheDesk, APromptOfSeveralLinesInAnyScriptIsMirroredAsTyped) {
  const std::string prompt =
      "\u00dcbersetze bitte ECHO BACK:\nzweite Zeile \u2014 \u00abGr\u00fc\u00dfe\u00bb \U0001F680\n"
      "  dritte einger\u00fcckt \u4f60\u597d";
  ASSERT_NO_FATAL_FAILURE(submit(prompt));
  EXPECT_THAT(mirroredAfter(1),
              ElementsAre("prompt: " + prompt,
                          "reply: You wrote:\n\u00dcbersetze bitte ECHO BACK:\nzweite Zeile \u2014 "
                          "\u00abGr\u00fc\u00dfe\u00bb \U0001F680\ndritte einger\u00fcckt \u4f60\u597d"));
}

TEST_F(CodexAtTheDesk, AnInterruptedTurnGivesNoReply) {
  ASSERT_NO_FATAL_FAILURE(submit("Tell a SLOW story"));
  const auto wordsSent = [&] {
    int sent = 0;
    for (const auto& entry : jsonLines(standinLog_)) sent = std::max(sent, entry.value("words", 0));
    return sent;
  };
  ASSERT_TRUE(waitFor([&] { return wordsSent() >= 3 && activityHeard_.contains("running"); }, 60s)) << codex_->screen();
  codex_->press("Escape");
  const auto cut = [&] {
    for (const auto& entry : jsonLines(standinLog_))
      if (entry.value("stream", "") == "cut") return true;
    return false;
  };
  EXPECT_TRUE(waitFor(cut, 10s)) << "the reply was interrupted while it streamed";
  EXPECT_TRUE(waitFor([&] { return activityHeard_.contains("ended"); }, 10s));
  EXPECT_THAT(activityHeard_.items(), ElementsAre("running", "ended")) << "nothing was written before the Escape";

  // The next turn runs as usual; the interrupted one added nothing.
  ASSERT_NO_FATAL_FAILURE(submit("Say hello plainly"));
  EXPECT_THAT(mirroredAfter(1),
              ElementsAre("prompt: Tell a SLOW story", "prompt: Say hello plainly", "reply: " + kPlainReply));
}

}  // namespace
}  // namespace deskwave::testing
