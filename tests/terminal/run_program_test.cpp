#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/processes/process_table.h"
#include "platform/processes/replace_process.h"
#include "platform/processes/run_program.h"

namespace deskwave::testing {
namespace {

struct RunCase {
  const char* what;
  std::vector<std::string> argv;
  std::string input;
  bool started, timedOut;
  int exitStatus;
  std::string out, err;
};

TEST(RunProgram, ReportsOutputStatusAndFailures) {
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  const std::vector<RunCase> cases = {
      {"input through and output back, multi-byte text intact",
       {"cat"},
       "Grüße ✓\nzwei",
       true,
       false,
       0,
       "Grüße ✓\nzwei",
       ""},
      {"no input: end of file at once", {"cat"}, "", true, false, 0, "", ""},
      {"more input and output than the pipes hold at once", {"cat"}, big, true, false, 0, big, ""},
      {"standard error and the exit status apart",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       "",
       true,
       false,
       3,
       "out\n",
       "err\n"},
      {"a program that ends without reading its input (no SIGPIPE here)", {"true"}, big, true, false, 0, "", ""},
      {"a program that does not exist", {"/nonexistent/deskwave-no-such-program"}, "", false, false, -1, "", ""},
      {"killed by a signal: no exit status", {"sh", "-c", "kill -TERM $$"}, "", true, false, -1, "", ""},
  };
  for (const auto& c : cases) {
    const auto result = runProgram(c.argv, c.input, Seconds(20));
    EXPECT_EQ(result.started, c.started) << c.what;
    EXPECT_EQ(result.timedOut, c.timedOut) << c.what;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.what;
    EXPECT_TRUE(result.out == c.out) << c.what << ": " << result.out.size() << " bytes out";
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(result.succeeded(), c.started && c.exitStatus == 0) << c.what;
  }
}

TEST(RunProgram, KillsAProgramThatOutlivesItsTimeOutEvenIfItsChildHoldsTheOutputOpen) {
  // The shell prints its pid and its child's, then waits on the child, which
  // inherited the pipes.
  const auto result = runProgram({"sh", "-c", "sleep 30 & echo $$ $!; wait"}, "", Seconds(0.5));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.succeeded());
  std::istringstream pids(result.out);
  pid_t shell = 0, child = 0;
  ASSERT_TRUE(pids >> shell >> child) << result.out;
  EXPECT_NE(::kill(shell, 0), 0) << "the program was killed and reaped";
  ::kill(child, SIGKILL);  // the orphaned sleep is the test's to end
}

TEST(RunProgram, ReturnsWhenTheProgramEndsThoughADaemonKeepsItsOutputOpen) {
  const auto result = runProgram({"sh", "-c", "sleep 30 & echo $!"}, "", Seconds(20));
  EXPECT_TRUE(result.succeeded());
  EXPECT_FALSE(result.timedOut);
  ::kill(std::stoi(result.out), SIGKILL);
}

TEST(ListProcesses, DescribesThisTestProcess) {
  const auto processes = listProcesses();
  const auto self =
      std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->cwd, std::filesystem::current_path());
  EXPECT_EQ(self->processGroup, ::getpgrp());
  const auto parent =
      std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) { return p.pid == ::getppid(); });
  if (parent != processes.end()) {
    EXPECT_LE(parent->startTicks, self->startTicks) << "started before its child";
  }
}

TEST(ListProcesses, LeavesOutAProcessThatHasEndedButWasNotCollected) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is collected the child stays in the table as a zombie.
  const auto path = "/proc/" + std::to_string(child) + "/stat";
  std::string stat;
  for (int i = 0; i < 1000 && stat.find(") Z ") == std::string::npos; ++i) {
    std::ifstream in(path);
    std::getline(in, stat);
    if (stat.find(") Z ") == std::string::npos) ::usleep(1000);
  }
  const auto processes = listProcesses();
  ::waitpid(child, nullptr, 0);
  ASSERT_NE(stat.find(") Z "), std::string::npos) << "the child never became a zombie: " << stat;
  EXPECT_TRUE(std::none_of(processes.begin(), processes.end(), [&](const ProcessInfo& p) { return p.pid == child; }));
  EXPECT_TRUE(
      std::any_of(processes.begin(), processes.end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
}

TEST(MappedFiles, ListThisProcesssProgramAndLibrariesOnce) {
  const auto files = mappedFiles(::getpid());
  EXPECT_EQ(std::count(files.begin(), files.end(), std::filesystem::read_symlink("/proc/self/exe")), 1);
  EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const auto& f) { return f.filename().string().starts_with("libc.so"); }));
  EXPECT_TRUE(mappedFiles(-1).empty());
}

TEST(ReplaceProcess, RunsTheProgramInPlaceOrSaysWhyNot) {
  // In a child of its own: the program takes the child's place, with the arguments given.
  EXPECT_EXIT(replaceProcess("/bin/sh", {"sh", "-c", "exit $1", "sh", "7"}), ::testing::ExitedWithCode(7), "");
  const auto why = replaceProcess("/nonexistent/deskwave-gui", {"deskwave-gui"});
  EXPECT_THAT(why, ::testing::HasSubstr("/nonexistent/deskwave-gui"));
  EXPECT_THAT(why, ::testing::HasSubstr("No such file"));
}

}  // namespace
}  // namespace deskwave::testing
