// The Claude path end to end with the real Claude Code CLI: deskwave --headless
// in a temporary home with its hooks installed, Claude Code at the desk in a
// private tmux server of that home answered by a loopback stand-in of the
// Messages API (messages_standin.py), and the phone's view through
// `deskwave-phone watch`. Each test is one kind of desk turn; each checks the
// exact list of prompts and replies the phone receives.

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/claude_code/claude_code_agent.h"
#include "cli/cli_process.h"
#include "desktop/fixture_app.h"
#include "platform/desktop/linux/linux_desktop.h"
#include "support/child_process.h"
#include "system/claude_code/claude_code_session.h"
#include "system/desktop_under_test.h"
#include "system/marked_processes.h"
#include "system/phone_watch.h"
#include "system/test_files.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The stand-in's scripted texts (see messages_standin.py).
const std::string kPlainReply = "Plain reply from the stand-in: the build is green.";
const std::string kReadPreamble = "I will read the notes.";
const std::string kReadReply = "The notes file says the answer is forty-two.";
const std::string kBashPreamble = "I will create the file with touch.";
const std::string kBashReply = "Created made-by-claude.txt with touch.";
const std::string kThinkReply = "First part of the considered answer.\nSecond part of the considered answer.";
const std::string kGreetReply = "Greetings, Ada, from the custom command.";

const std::string kApiKey = "sk-ant-api03-deskwave-stand-in-key-0123456789abcdefghij";

// The monitor reads the transcript every 2 s: whatever else it would send for
// a turn arrives within three of its polls.
constexpr auto kQuietWindow = 6s;

// The prompts typed into the sessions of one project folder, as Claude Code
// wrote them: the text of every user entry whose content is text.
std::vector<std::string> typedPrompts(const fs::path& projectFolder) {
  std::vector<std::string> prompts;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(projectFolder, ec)) {
    if (file.path().extension() != ".jsonl") continue;
    std::istringstream in(readFile(file.path()));
    for (std::string line; std::getline(in, line);) {
      const auto entry = Json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("type", "") != "user" || entry.value("isMeta", false)) continue;
      const auto content = entry.contains("message") ? entry["message"].value("content", Json()) : Json();
      if (content.is_string()) prompts.push_back(content.get<std::string>());
    }
  }
  return prompts;
}

// Claude Code in a window of LXTerminal (a VTE terminal from Debian) on the
// private desktop, with no tmux: the way a user at an X11 desktop runs it.
// Its window and every process started in it end by pid when destroyed.
class ClaudeCodeWindow {
 public:
  ClaudeCodeWindow(const fs::path& home, const fs::path& project, const std::string& apiUrl)
      : marker_("deskwave-claude-window-" + std::to_string(::getpid())) {
    std::string command = "/usr/bin/env -i";
    for (const auto& variable : claudeCodeEnvironment(home, apiUrl, kApiKey, marker_)) command += " " + variable;
    command += " " + std::string(DESKWAVE_CLAUDE_CODE);
    // --no-remote: a window of its own process, not one of a running LXTerminal.
    terminal_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/lxterminal", "--no-remote", "--working-directory=" + project.string(), "--command=" + command});
  }
  ~ClaudeCodeWindow() {
    terminal_.reset();
    endClaudeCodeProcesses(marker_);
  }
  pid_t pid() const { return terminal_->pid(); }

 private:
  std::string marker_;
  std::unique_ptr<ChildProcess> terminal_;
};

class ClaudeCodeAtTheDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private network and desktop of run_isolated.sh";
    ASSERT_TRUE(fs::exists(DESKWAVE_CLAUDE_CODE))
        << DESKWAVE_CLAUDE_CODE << " is missing: scripts/install-claude-code.sh installs it";

    project_ = home_.path() / "project";
    fs::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "forty-two\n";
    otherProject_ = home_.path() / "other-project";
    fs::create_directories(otherProject_);
    prepareClaudeHome(home_.path(), {project_, otherProject_}, kApiKey);
    fs::create_directories(home_.path() / ".claude" / "commands");
    std::ofstream(home_.path() / ".claude" / "commands" / "greet.md")
        << "---\ndescription: Greet someone\nargument-hint: NAME\n---\nGREET $ARGUMENTS warmly.\n";

    standinLog_ = home_.path() / "messages-standin.jsonl";
    standin_ = std::make_unique<ListeningProcess>(std::vector<std::string>{
        "/usr/bin/python3", DESKWAVE_MESSAGES_STANDIN, "--log", standinLog_.string(), "--cwd", project_.string()});
    ASSERT_NE(standin_->port(), 0) << "the Messages API stand-in did not start: " << standin_->firstLine();

    startDesktop(false);
    ASSERT_TRUE(desktop_->ready()) << desktop_->log();
    const auto installed = CliProcess({DESKWAVE_BINARY, "hooks", "install"}, {}).finish(30);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    watch_ = std::make_unique<PhoneWatch>("Claude");
    claude_ = std::make_unique<ClaudeCodeSession>(sessionIn(project_));
    ASSERT_TRUE(claude_->waitUntilIdle(60s)) << "Claude Code did not reach its prompt:\n" << claude_->screen();
  }

  // deskwave --headless, finding the tmux servers of the sessions (whose
  // sockets live in the temporary home) as it finds a user's.
  void startDesktop(bool paused) {
    desktop_.reset();
    DesktopUnderTest::Options options;
    options.paused = paused;
    options.environment = {{"TMUX_TMPDIR", home_.path().string()}};
    desktop_ = std::make_unique<DesktopUnderTest>(home_, options);
  }

  ClaudeCodeSession::Options sessionIn(const fs::path& project) const {
    return ClaudeCodeSession::Options{
        .binary = DESKWAVE_CLAUDE_CODE,
        .tmux = DESKWAVE_TMUX,
        .home = home_.path(),
        .project = project,
        .apiUrl = "http://127.0.0.1:" + std::to_string(standin_->port()),
        .apiKey = kApiKey,
    };
  }

  // Sends a prompt for Claude from the phone, over the local link.
  static void sendFromPhone(const std::string& text) {
    const auto sent = phone(local({"send", "--target", "Claude", text}));
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  }

  void TearDown() override {
    if (other_) other_->stop();
    if (!claude_) return;
    if (HasFailure()) keepForDiagnosis();
    const auto killed = claude_->stop();
    if (!killed.empty())
      std::cerr << "outlived the tmux server and were killed:\n" << ::testing::PrintToString(killed) << "\n";
    EXPECT_THAT(claude_->survivors(), ::testing::IsEmpty()) << "every process of the session has ended";
  }

  // Types a prompt once Claude Code waits for one.
  void submit(const std::string& text) {
    ASSERT_TRUE(claude_->waitUntilIdle(60s)) << claude_->screen();
    ASSERT_TRUE(claude_->submit(text)) << "the prompt box did not show the text:\n" << claude_->screen();
  }

  // The phone's view once the turn's replies arrived and nothing more came.
  std::vector<Mirrored> mirroredAfter(std::size_t replies) {
    EXPECT_TRUE(watch_->waitForReplies(replies)) << "screen:\n" << claude_->screen() << desktop_->log();
    EXPECT_TRUE(claude_->waitUntilIdle(30s)) << claude_->screen();
    watch_->settle(kQuietWindow);
    EXPECT_THAT(watch_->otherTargets(), ::testing::IsEmpty()) << "everything came for the tab Claude";
    return watch_->received();
  }

  // The running turn the phone's Claude tab shows; null when none runs.
  static Json claudeTurn() {
    const auto status = Json::parse(phone(local({"--json", "status"})).out, nullptr, false);
    return status.is_object() && status.contains("Claude") ? status["Claude"] : Json();
  }

  std::string transcriptText() const {
    const auto file = claude_->transcript();
    return file ? readFile(*file) : std::string();
  }

  // Copies the transcript, the stand-in's log, the screen and the desktop's
  // log into the build folder, named after the test.
  void keepForDiagnosis() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder = fs::path(DESKWAVE_CLAUDE_CODE_ARTIFACTS) / info->name();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (const auto file = claude_->transcript()) fs::copy_file(*file, folder / "transcript.jsonl", ec);
    fs::copy_file(standinLog_, folder / "messages-standin.jsonl", ec);
    std::ofstream(folder / "screen.txt") << claude_->screen();
    std::ofstream(folder / "deskwave.log") << desktop_->log();
    std::cerr << "kept for diagnosis in " << folder << "\n";
  }

  TempHome home_;
  fs::path project_;
  fs::path otherProject_;
  fs::path standinLog_;
  std::unique_ptr<ListeningProcess> standin_;
  std::unique_ptr<DesktopUnderTest> desktop_;
  std::unique_ptr<PhoneWatch> watch_;
  std::unique_ptr<ClaudeCodeSession> claude_;
  std::unique_ptr<ClaudeCodeSession> other_;  // a second session, for the tests that need one
};

TEST_F(ClaudeCodeAtTheDesk, APlainPromptAndItsReplyAreMirroredOnce) {
  ASSERT_NO_FATAL_FAILURE(submit("Say hello plainly"));
  EXPECT_THAT(mirroredAfter(1),
              ::testing::ElementsAre(Mirrored{"user", "Say hello plainly"}, Mirrored{"assistant", kPlainReply}));
}

TEST_F(ClaudeCodeAtTheDesk, AReplyAfterAToolCallIsMirroredWithoutTheToolOutput) {
  ASSERT_NO_FATAL_FAILURE(submit("Please READ FILE notes.txt"));
  // The turn's texts before and after the tool call make one reply.
  EXPECT_THAT(mirroredAfter(1), ::testing::ElementsAre(Mirrored{"user", "Please READ FILE notes.txt"},
                                                       Mirrored{"assistant", kReadPreamble + "\n" + kReadReply}));
  EXPECT_THAT(transcriptText(), ::testing::HasSubstr("\"tool_result\"")) << "the Read tool ran";
}

TEST_F(ClaudeCodeAtTheDesk, AReplyOfSeveralBlocksAfterThinkingIsMirroredAsOne) {
  // One message of three blocks: Claude Code writes an entry per block, each
  // with the message's stop reason.
  ASSERT_NO_FATAL_FAILURE(submit("Please THINK it over"));
  EXPECT_THAT(mirroredAfter(1),
              ::testing::ElementsAre(Mirrored{"user", "Please THINK it over"}, Mirrored{"assistant", kThinkReply}));
}

TEST_F(ClaudeCodeAtTheDesk, APermissionAskedThroughTheHookIsAnsweredFromThePhone) {
  ASSERT_NO_FATAL_FAILURE(submit("Now RUN TOUCH please"));
  const auto requests = [] {
    const auto listed = phone(local({"--json", "perms"}));
    const auto list = Json::parse(listed.out, nullptr, false);
    return list.is_array() ? list : Json::array();
  };
  Json open = Json::array();
  ASSERT_TRUE(waitForGently([&] { return !(open = requests()).empty(); }, 60s))
      << "no permission request reached the phone:\n"
      << claude_->screen() << desktop_->log();
  ASSERT_EQ(open.size(), 1u) << open.dump();
  EXPECT_EQ(open[0]["tool"], "Bash");
  EXPECT_EQ(open[0]["detail"], "touch made-by-claude.txt");
  EXPECT_EQ(open[0]["target"], "Claude");
  EXPECT_FALSE(fs::exists(project_ / "made-by-claude.txt")) << "nothing ran before the answer";
  // Meanwhile the phone's Claude tab shows the running turn: the command and
  // what Claude said before it.
  Json turn;
  EXPECT_TRUE(waitForGently([&] { return (turn = claudeTurn()).contains("partial"); }, 30s)) << turn.dump();
  EXPECT_EQ(turn.value("activity", ""), "Running command");
  EXPECT_EQ(turn.value("partial", ""), kBashPreamble);

  const auto answered = phone(local({"answer", open[0]["id"].get<std::string>(), "allow"}));
  ASSERT_EQ(answered.status, 0) << answered.err;
  EXPECT_THAT(mirroredAfter(1), ::testing::ElementsAre(Mirrored{"user", "Now RUN TOUCH please"},
                                                       Mirrored{"assistant", kBashPreamble + "\n" + kBashReply}));
  EXPECT_TRUE(fs::exists(project_ / "made-by-claude.txt")) << "the command ran once allowed";
  EXPECT_EQ(requests(), Json::array()) << "the answered request left the list";
  EXPECT_TRUE(waitForGently([&] { return claudeTurn().is_null(); }, 30s)) << "the turn ended: " << claudeTurn().dump();
}

TEST_F(ClaudeCodeAtTheDesk, ACustomSlashCommandIsMirroredAsTyped) {
  ASSERT_NO_FATAL_FAILURE(submit("/greet Ada"));
  EXPECT_THAT(mirroredAfter(1),
              ::testing::ElementsAre(Mirrored{"user", "/greet Ada"}, Mirrored{"assistant", kGreetReply}));
}

TEST_F(ClaudeCodeAtTheDesk, AnInterruptedTurnGivesNoReply) {
  ASSERT_NO_FATAL_FAILURE(submit("Tell a SLOW story"));
  // Escape once the slow reply is a few words into its stream.
  const auto wordsSent = [&] {
    int sent = 0;
    for (const auto& entry : jsonLines(standinLog_)) sent = std::max(sent, entry.value("words", 0));
    return sent;
  };
  ASSERT_TRUE(waitForGently([&] { return wordsSent() >= 3; }, 60s)) << claude_->screen();
  claude_->press("Escape");
  ASSERT_TRUE(
      waitForGently([&] { return transcriptText().find("[Request interrupted by user]") != std::string::npos; }, 30s))
      << claude_->screen();
  const auto cut = [&] {
    for (const auto& entry : jsonLines(standinLog_))
      if (entry.value("stream", "") == "cut") return true;
    return false;
  };
  EXPECT_TRUE(waitForGently(cut, 10s)) << "the reply was interrupted while it streamed";

  // The next turn runs as usual; the interrupted one added nothing.
  ASSERT_NO_FATAL_FAILURE(submit("Say hello plainly"));
  EXPECT_THAT(mirroredAfter(1),
              ::testing::ElementsAre(Mirrored{"user", "Tell a SLOW story"}, Mirrored{"user", "Say hello plainly"},
                                     Mirrored{"assistant", kPlainReply}));
}

// ---- Prompts from the phone, typed into the session through tmux ----

// A multi-line prompt with non-ASCII text reaches Claude Code as one prompt,
// byte for byte; its echo in the transcript is not sent back, and its reply
// reaches the phone once.
TEST_F(ClaudeCodeAtTheDesk, APhonePromptIsTypedIntoTheSessionWholeAndAnsweredOnce) {
  const std::string prompt = "Say hello plainly\nsecond line: naïve café — ✓ 日本語";
  ASSERT_TRUE(claude_->waitUntilIdle(60s)) << claude_->screen();
  ASSERT_NO_FATAL_FAILURE(sendFromPhone(prompt));
  EXPECT_THAT(mirroredAfter(1), ::testing::ElementsAre(Mirrored{"assistant", kPlainReply}));
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), project_)), ::testing::ElementsAre(prompt));
  EXPECT_THAT(desktop_->log(), ::testing::HasSubstr("TERMINAL: typed into tmux pane"));
}

// Two sessions at once: the prompt goes to the one whose transcript was
// written last, and only to it.
TEST_F(ClaudeCodeAtTheDesk, APhonePromptGoesToTheSessionWrittenLast) {
  other_ = std::make_unique<ClaudeCodeSession>(sessionIn(otherProject_));
  ASSERT_TRUE(other_->waitUntilIdle(60s)) << other_->screen();
  ASSERT_NO_FATAL_FAILURE(submit("Say hello plainly"));  // the first session's transcript is written now
  ASSERT_TRUE(watch_->waitForReplies(1)) << claude_->screen();
  ASSERT_TRUE(other_->submit("Say hello plainly from the other folder")) << other_->screen();
  ASSERT_TRUE(watch_->waitForReplies(2)) << other_->screen();
  ASSERT_TRUE(other_->waitUntilIdle(30s)) << other_->screen();

  ASSERT_NO_FATAL_FAILURE(sendFromPhone("Say hello plainly to the phone"));
  ASSERT_TRUE(watch_->waitForReplies(3)) << other_->screen() << desktop_->log();
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), otherProject_)),
              ::testing::ElementsAre("Say hello plainly from the other folder", "Say hello plainly to the phone"));
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), project_)), ::testing::ElementsAre("Say hello plainly"));
}

// With no session running the prompt is typed nowhere, and the log says why.
TEST_F(ClaudeCodeAtTheDesk, WithNoSessionRunningAPhonePromptIsTypedNowhere) {
  claude_->stop();
  ASSERT_NO_FATAL_FAILURE(sendFromPhone("Say hello plainly"));
  EXPECT_TRUE(waitForGently([&] { return desktop_->log().find("PASTE: hint: ") != std::string::npos; }, 20s))
      << desktop_->log();
  EXPECT_THAT(desktop_->log(), ::testing::HasSubstr("TERMINAL: no Claude Code session in a terminal"));
  watch_->settle(kQuietWindow);
  EXPECT_THAT(watch_->received(), ::testing::IsEmpty());
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), project_)), ::testing::IsEmpty());
}

// Paused, a prompt from the phone is typed nowhere.
TEST_F(ClaudeCodeAtTheDesk, APausedDesktopTypesNothing) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_TRUE(desktop_->ready()) << desktop_->log();
  ASSERT_TRUE(claude_->waitUntilIdle(60s)) << claude_->screen();
  ASSERT_NO_FATAL_FAILURE(sendFromPhone("Say hello plainly while paused"));
  watch_->settle(kQuietWindow);
  EXPECT_THAT(watch_->received(), ::testing::IsEmpty());
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), project_)), ::testing::IsEmpty());
  EXPECT_THAT(claude_->screen(), ::testing::Not(::testing::HasSubstr("while paused")));
}

// Without tmux, on the desktop: the prompt is pasted into the terminal window
// that shows Claude Code and submitted there, and its reply reaches the phone
// once.
TEST_F(ClaudeCodeAtTheDesk, APhonePromptReachesClaudeCodeInATerminalWindow) {
  claude_->stop();  // only the window's session runs
  const auto desktop = openLinuxDesktop([](const std::string&) {});
  ASSERT_EQ(dynamic_cast<NullDesktop*>(desktop.get()), nullptr) << "needs the private desktop";
  ClaudeCodeWindow window(home_.path(), otherProject_, "http://127.0.0.1:" + std::to_string(standin_->port()));
  ASSERT_TRUE(waitForGently([&] { return showsText(*desktop, window.pid(), "? for shortcuts"); }, 60s))
      << "Claude Code did not reach its prompt in the window";

  ASSERT_NO_FATAL_FAILURE(sendFromPhone("Say hello plainly through the window"));
  EXPECT_TRUE(watch_->waitForReplies(1)) << desktop_->log();
  watch_->settle(kQuietWindow);
  EXPECT_THAT(watch_->received(), ::testing::ElementsAre(Mirrored{"assistant", kPlainReply}));
  EXPECT_THAT(typedPrompts(claudeProjectFolder(home_.path(), otherProject_)),
              ::testing::ElementsAre("Say hello plainly through the window"));
  EXPECT_THAT(desktop_->log(), ::testing::HasSubstr("TERMINAL: typed into LXTerminal"));
}

}  // namespace
}  // namespace deskwave::testing
