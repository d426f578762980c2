/*
 * Helpers for the system benchmarks. HeadlessDeskwave forks a `deskwave --headless` child that
 * appends its output to deskwave.log in the given home, waits for it to answer /health on port
 * 8765, and ends it with SIGTERM and then SIGKILL. running() and the destructor share the child's
 * pid and reap it. readUsage samples a process's memory and CPU time from /proc, and the rest are
 * small numeric and file-time helpers.
 */
#include "system_bench_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files/paths.h"
#include "support/raw_http.h"

namespace deskwave::bench {
namespace {

// The account the desktop is signed in with; its id is the relay's pairing secret.

bool healthAnswers() {
  // Any answer holding the text "paused" counts as ready; the status line is not checked.
  return testing::exchange(8765, testing::get("/health")).find("\"paused\"") != std::string::npos;
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "<name>:" in /proc/<pid>/status, in kB.
std::optional<double> statusKiB(const std::string& status, const std::string& name) {
  // The status text starts with a newline added by readUsage, so the first line can match too. The
  // value starts after the newline, the name and the colon, and strtod skips the blanks before it,
  // so "\nVmRSS:\t  5120 kB" gives 5120.
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(status.c_str() + at + name.size() + 2, nullptr);
}

}  // namespace

bool inIsolatedSession() {
  const char* isolated = std::getenv("DESKWAVE_ISOLATED");
  const char* session = std::getenv("DESKWAVE_TEST_SESSION");
  // Both variables must be set, the first to exactly "1"; the second may hold any value.
  return isolated && std::string(isolated) == "1" && session;
}

// The variables are set in this process before the fork, so the child inherits them; they also
// stay set here afterwards.
HeadlessDeskwave::HeadlessDeskwave(const std::filesystem::path& home) : logFile_(home / "deskwave.log") {
  // Nothing answers on these: the desktop runs without an account service or relay.
  ::setenv("DESKWAVE_COGNITO_ENDPOINT", "http://127.0.0.1:9/", 1);
  ::setenv("DESKWAVE_RELAY_URL", "ws://127.0.0.1:9/", 1);
  // With `sh -c`, the next word becomes $0 and the rest become $@. The shell therefore execs the
  // wrapper or the binary in its own place, with output appended to the log, so pid_ is that
  // program itself, which kill, waitpid and readUsage rely on.
  const std::string redirect = "exec \"$0\" \"$@\" >>'" + logFile_.string() + "' 2>&1";
  std::vector<std::string> argv = {"/bin/sh", "-c", redirect};
  // A tool to run it under, such as "valgrind --tool=callgrind", for finding what takes the time.
  if (const char* wrapper = std::getenv("DESKWAVE_BENCH_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.insert(argv.end(), {DESKWAVE_BINARY, "--headless"});
  std::vector<char*> args;
  // execv needs a null-terminated array of pointers into the strings of argv, which stay alive
  // until the call.
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // In the child, a failed execv ends it at once with 127, skipping the parent's destructors. A
  // failed fork leaves pid_ at -1, which running() and the destructor treat as nothing to stop.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

HeadlessDeskwave::~HeadlessDeskwave() {
  // Skipped after a failed fork or once running() has reaped the child, so no signal goes to a
  // reused pid.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for up to 10 s; after SIGKILL, a blocking waitpid reaps the child.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "deskwave did not end on SIGTERM within 10 s; killing it\n");
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool HeadlessDeskwave::running() {
  if (pid_ <= 0) return false;
  // Reaping the ended child here sets pid_ to -1, so later calls and the destructor no longer
  // touch it.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool HeadlessDeskwave::waitUntilReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Health is asked before the deadline is checked, so a slow start still gets one last try; a
  // child that exits ends the wait with false.
  while (running()) {
    if (healthAnswers()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string HeadlessDeskwave::log() const { return readWhole(logFile_); }

std::string HeadlessDeskwave::logTail(std::size_t count) const {
  std::istringstream in(log());
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    // Only the last `count` lines are kept; a count of 0 gives an empty string.
    if (last.size() > count) last.pop_front();
  }
  std::string out;
  for (const auto& line : last) out += "  | " + line + "\n";
  return out;
}

std::optional<ProcessUsage> readUsage(pid_t pid) {
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
  const auto status = "\n" + readWhole(dir / "status");
  const auto stat = readWhole(dir / "stat");
  const auto rss = statusKiB(status, "VmRSS");
  const auto hwm = statusKiB(status, "VmHWM");
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  const auto close = stat.rfind(')');
  if (!rss || !hwm || close == std::string::npos) return std::nullopt;
  // close + 2 skips the ')' and the blank after it, so the first field read is the state, field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (3) … utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // kB become MiB by dividing by 1024. utime plus stime ticks give the total CPU seconds, and
  // stime alone gives the system part.
  return ProcessUsage{*rss / 1024.0, *hwm / 1024.0, static_cast<double>(utime + stime) * secondsPerTick(),
                      static_cast<double>(stime) * secondsPerTick()};
}

// At 100 ticks per second, a tick is 0.01 s.
double secondsPerTick() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// Takes a copy, so the caller's order is kept; empty gives 0. {4, 1, 3, 2} sorts to 1 2 3 4 and
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void setModified(const std::filesystem::path& file, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  // Both the access and the modification times are set to t, split into whole seconds and the
  // nanoseconds left over.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

}  // namespace deskwave::bench
