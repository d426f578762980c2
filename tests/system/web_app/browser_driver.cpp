/*
 * Runs a Node browser driver as a child process and talks to it in JSON, one object per line:
 * requests go to its stdin, answers come from its stdout, and its stderr is appended to the log
 * file. The constructor forks the driver and waits for a first line reporting ready and the
 * browser's pid. command() stamps each request with a rising id and its time-out, then reads lines
 * through nextLine, which keeps partial output in pending_, until the answer with that id. The
 * destructor ends the driver by closing its input; stop() signals it, and if it hangs kills both
 * the driver and the browser's process group.
 */
#include "system/web_app/browser_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the driver may take beyond a command's own time-out to answer.
constexpr std::chrono::seconds kAnswerSlack{10};
// Starting Node, playwright-core and Chromium.
constexpr std::chrono::seconds kStartTime{60};

// Sets fd to -1 after closing it, so a second call, or a call on a descriptor that was never
// opened, does nothing more.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Reports the first missing tool with its install hint: a Chromium binary that is not executable,
// then a playwright-core folder without index.mjs.
std::optional<std::string> BrowserDriver::missingTools() {
  if (::access(DESKWAVE_CHROMIUM, X_OK) != 0)
    return std::string("Chromium is not installed at " DESKWAVE_CHROMIUM " (scripts/install-deps.sh installs it)");
  if (!std::filesystem::exists(std::filesystem::path(DESKWAVE_PLAYWRIGHT_CORE) / "index.mjs"))
    return std::string("playwright-core is not installed at " DESKWAVE_PLAYWRIGHT_CORE
                       " (scripts/install-browser-tools.sh installs it)");
  return std::nullopt;
}

BrowserDriver::BrowserDriver(std::filesystem::path logFile) : logFile_(std::move(logFile)) {
  // A driver that stopped reading must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // execvp looks "node" up on PATH; the browser driver script gets the playwright-core folder and
  // the Chromium binary as arguments.
  const std::vector<std::string> argv = {
      "node", DESKWAVE_BROWSER_DRIVER, "--playwright", DESKWAVE_PLAYWRIGHT_CORE, "--chromium", DESKWAVE_CHROMIUM};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec: no other child of the test holds the driver's input open,
  // so that closing it here always ends the driver.
  int in[2], out[2];
  // If a pipe cannot be made, pid_ stays -1 and started_ false, so every command reports that the
  // driver is not running.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // When the log cannot be opened, the child's stderr stays the test's own.
  const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // In the child, the pipe ends become stdin and stdout. The dup2 copies do not carry
  // close-on-exec, so only those copies survive exec. Exit status 127 means exec failed.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (log >= 0) ::close(log);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) return;

  // The first line must arrive within 60 s and be an object with "ready" true, for example
  // {"ready":true,"browserPid":4321}. Any other line, or no line, is written to the log.
  const auto first = nextLine(Clock::now() + kStartTime);
  const auto hello = first ? Json::parse(*first, nullptr, false) : Json();
  started_ = hello.is_object() && hello.value("ready", false);
  if (started_) browserPid_ = hello.value("browserPid", 0);
  else
    std::ofstream(logFile_, std::ios::app) << "browser driver did not start: " << first.value_or("(no answer)") << "\n";
}

// Closing the input is the driver's normal end. stop(SIGKILL) then returns at once if the driver
// was reaped, and kills it otherwise.
BrowserDriver::~BrowserDriver() {
  if (pid_ > 0) {
    closeFd(in_);  // the driver closes Chromium and exits
    waitForExit(std::chrono::seconds(15));
  }
  stop(SIGKILL);
  closeFd(out_);
}

// The browser's group is killed only when the driver has not exited within 15 s. A driver that
// ends by itself is left to stop its browser.
void BrowserDriver::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  waitForExit(std::chrono::seconds(15));
  if (pid_ > 0) {
    // The driver hung: it and the browser (a process group of its own) are killed.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (browserPid_ > 0) ::kill(-browserPid_, SIGKILL);
  }
  closeFd(in_);
}

// Polls every 20 ms without blocking. pid_ becomes -1 only once the child is reaped; on time-out
// it keeps its value.
void BrowserDriver::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the whole log file afresh on each call.
std::string BrowserDriver::log() const {
  std::ostringstream text;
  text << "\n--- browser log ---\n" << std::ifstream(logFile_).rdbuf();
  return text.str();
}

// A complete buffered line is returned first. An incomplete tail waits in pending_ for the next
// call and is never returned if the output ends before a newline.
std::optional<std::string> BrowserDriver::nextLine(Clock::time_point deadline) {
  while (true) {
    if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
      auto line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, so only the recomputed time left ends
    // the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

BrowserDriver::Result BrowserDriver::command(Json command, Timeout timeout) {
  if (!started_ || in_ < 0) return {false, {}, "the browser driver is not running"};
  const long id = nextId_++;
  command["id"] = id;
  command["timeout"] = timeout.count();
  std::string line = command.dump() + "\n";
  // Writes until the whole line is out. With SIGPIPE ignored, a driver that closed its input makes
  // write return an error here.
  for (std::string_view rest = line; !rest.empty();) {
    const auto n = ::write(in_, rest.data(), rest.size());
    if (n <= 0) return {false, {}, "the browser driver stopped reading"};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The command gets its own time-out plus 10 s. For a 300 ms waitFor, this side waits up to 10.3
  // s.
  const auto deadline = Clock::now() + timeout + kAnswerSlack;
  // Answers come in order; one left from a command that timed out here is skipped.
  while (const auto answer = nextLine(deadline)) {
    const auto parsed = Json::parse(*answer, nullptr, false);
    // Non-object lines and answers with another id are skipped. A late answer to an earlier
    // command carries a smaller id.
    if (!parsed.is_object() || parsed.value("id", 0L) != id) continue;
    Result result;
    result.ok = parsed.value("ok", false);
    if (parsed.contains("value")) result.value = parsed["value"];
    if (!result.ok) {
      // For example "waitFor: Timeout …", followed by each of the page's log lines, indented on a
      // line of its own.
      result.error = command["cmd"].get<std::string>() + ": " + parsed.value("error", std::string("failed"));
      if (parsed.contains("log"))
        for (const auto& entry : parsed["log"]) result.error += "\n  " + entry.get<std::string>();
    }
    return result;
  }
  // An answer that arrives after this is skipped by the next command.
  return {false, {}, command["cmd"].get<std::string>() + ": no answer from the browser driver in time"};
}

BrowserDriver::Result BrowserDriver::open(const std::string& url, Timeout timeout) {
  return command({{"cmd", "open"}, {"url", url}}, timeout);
}

BrowserDriver::Result BrowserDriver::reload(Timeout timeout) { return command({{"cmd", "reload"}}, timeout); }

BrowserDriver::Result BrowserDriver::click(const std::string& selector, Timeout timeout) {
  return command({{"cmd", "click"}, {"selector", selector}}, timeout);
}

BrowserDriver::Result BrowserDriver::fill(const std::string& selector, const std::string& text, Timeout timeout) {
  return command({{"cmd", "fill"}, {"selector", selector}, {"text", text}}, timeout);
}

BrowserDriver::Result BrowserDriver::waitFor(const std::string& selector, const std::string& text, Timeout timeout,
                                             Until until) {
  const char* state = until == Until::visible ? "visible" : until == Until::attached ? "attached" : "detached";
  Json c = {{"cmd", "waitFor"}, {"selector", selector}, {"state", state}};
  // The text is sent only when it is not empty, so an empty text matches any element.
  if (!text.empty()) c["text"] = text;
  return command(std::move(c), timeout);
}

BrowserDriver::Result BrowserDriver::text(const std::string& selector, Timeout timeout) {
  return command({{"cmd", "text"}, {"selector", selector}}, timeout);
}

// count and setOffline always use the default 10 s time-out.
BrowserDriver::Result BrowserDriver::count(const std::string& selector) {
  return command({{"cmd", "count"}, {"selector", selector}}, kDefaultTimeout);
}

BrowserDriver::Result BrowserDriver::screenshot(const std::filesystem::path& file, Timeout timeout) {
  return command({{"cmd", "screenshot"}, {"path", file.string()}}, timeout);
}

BrowserDriver::Result BrowserDriver::evaluate(const std::string& expression, Timeout timeout) {
  return command({{"cmd", "evaluate"}, {"expression", expression}}, timeout);
}

BrowserDriver::Result BrowserDriver::setOffline(bool offline) {
  return command({{"cmd", "setOffline"}, {"offline", offline}}, kDefaultTimeout);
}

}  // namespace deskwave::testing
