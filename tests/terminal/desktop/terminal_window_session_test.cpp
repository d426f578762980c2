// The terminal-window path for real: LXTerminal (a VTE terminal from Debian)
// runs the recorder in the private headless desktop of
// tests/desktop/run_in_session.sh, and the Linux desktop backend types into it.

#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/fixture_app.h"
#include "platform/desktop/linux/linux_desktop.h"
#include "platform/runtime/virtual_time.h"
#include "support/temp_home.h"
#include "terminal/terminal_delivery.h"
#include "terminal/terminal_test_support.h"

extern char** environ;

namespace deskwave::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// LXTerminal as a child process running the recorder; stopped by pid with the
// recorder when destroyed.
class LxTerminal {
 public:
  LxTerminal(const std::filesystem::path& folder, const std::filesystem::path& recorder,
             const std::filesystem::path& record)
      : recorder_(recorder) {
    // --no-remote: a window of its own process, not one of a running LXTerminal.
    std::vector<std::string> args = {"lxterminal", "--no-remote", "--working-directory=" + folder.string(),
                                     "--command=/usr/bin/python3 " + recorder.string() + " " + record.string()};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "lxterminal", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~LxTerminal() {
    for (const auto& p : listProcesses())
      if (p.argv.size() > 1 && p.argv[1] == recorder_.string()) ::kill(p.pid, SIGTERM);
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path recorder_;
  pid_t pid_ = 0;
};

TEST(TerminalWindowSession, APromptIsPastedIntoLxTerminalAndSubmitted) {
  if (!std::getenv("DESKWAVE_TEST_SESSION"))
    GTEST_SKIP() << "needs the private desktop of tests/desktop/run_in_session.sh";
  TempHome home;
  const auto recorder = home.path() / ("recorder-" + std::to_string(::getpid()) + ".py");
  std::filesystem::copy_file(DESKWAVE_TERMINAL_RECORDER, recorder);
  const auto record = home.path() / "agent.bytes";
  std::vector<std::string> logged;
  auto desktop = openLinuxDesktop([&](const std::string& line) { logged.push_back(line); });
  ASSERT_EQ(dynamic_cast<NullDesktop*>(desktop.get()), nullptr) << (logged.empty() ? "" : logged.back());

  LxTerminal terminal(home.path(), recorder, record);
  ASSERT_NE(terminal.pid(), 0) << "lxterminal did not start";
  ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(record.string() + ".ready"); }, std::chrono::seconds(20)));
  ASSERT_TRUE(pollUntil([&] {
    const auto apps = desktop->runningApplications();
    return std::any_of(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == terminal.pid(); });
  }));
  ASSERT_TRUE(pollUntil([&] { return showsText(*desktop, terminal.pid(), "recording"); }, std::chrono::seconds(20)))
      << "the terminal shows the recorder's first output";

  auto time = VirtualTime::create();
  TerminalDelivery::Options options;
  options.tmuxSocketFolders = {home.path()};  // no tmux here
  options.log = [&](const std::string& line) { logged.push_back(line); };
  auto delivery = TerminalDelivery::create(time->runtime(), desktop, {}, options);
  const AgentProgram program{"Recorder", {}, {recorder.filename().string()}};
  std::optional<TerminalOutcome> outcome;
  delivery->deliver(program, "line one\nGrüße ✓", {}, [&](const TerminalOutcome& o) { outcome = o; });

  // The timeline's delays pass in virtual time; between its steps the real
  // terminal gets the time it needs to take the keystrokes and the clipboard.
  time->runUntilIdle();
  time->advance(Seconds(0.5));
  const std::string pasted = "\x1b[200~line one\rGrüße ✓\x1b[201~";
  pollUntil([&] { return received(record).size() >= pasted.size(); });
  EXPECT_EQ(received(record), pasted) << "the paste, and nothing after it yet";
  time->advance(Seconds(0.4));
  pollUntil([&] { return received(record).size() > pasted.size(); });
  EXPECT_EQ(received(record), pasted + "\r");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->typed) << outcome->hint;
  EXPECT_EQ(outcome->via, "terminal window");
  EXPECT_THAT(logged, Contains(HasSubstr("runs in LXTerminal (pid " + std::to_string(terminal.pid()) + ")")));
}

}  // namespace
}  // namespace deskwave::testing
