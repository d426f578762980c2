#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"

namespace deskwave::testing {

// The fixture chat windows: the GTK one (fixture_chat.py, a composer that sends
// on Return, a Send button and a question field), the Qt one
// (fixture_qt_chat.py, a composer that sends only through its Send button) and
// the Chromium one (chromium/open_chat.py showing chromium/chat.html: its
// arguments are the page's options, e.g. "composer=nested", and Chromium flags;
// it prints READY <browser pid>, SENT <prompt>, ANSWERED <prompt>).
enum class FixtureKind { gtkChat, qtChat, chromiumChat };

// The script that shows a fixture chat window of this kind.
std::string fixtureScript(FixtureKind kind);

// A fixture chat window as a child process, with the lines it prints collected
// as they come.
class FixtureApp {
 public:
  // Starts the GTK window and waits until it is mapped; `pid()` is 0 when that failed.
  explicit FixtureApp(std::vector<std::string> extraEnvironment = {});
  // Starts a window of `kind`, with the script's command-line `arguments`.
  FixtureApp(FixtureKind kind, std::vector<std::string> extraEnvironment = {}, std::vector<std::string> arguments = {});
  ~FixtureApp();
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;

  pid_t pid() const { return pid_; }
  // The process the accessibility bus knows the window by: the one the READY
  // line names (Chromium's browser process for the Chromium page), else pid().
  pid_t applicationPid() const { return applicationPid_ ? applicationPid_ : pid_; }
  // The first line printed after `from` lines that starts with `prefix`, waiting up to `timeout`.
  std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);
  std::vector<std::string> lines() const;

 private:
  void readLoop(int fd);

  pid_t pid_ = 0;
  pid_t applicationPid_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Waits, checking every 20 ms, until `condition` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Whether the test runs inside run_in_session.sh's private desktop.
bool inTestSession();

// Whether some element of the application `pid` (among its first 500) shows
// `text` in its value. A terminal widget's value is its screen.
bool showsText(Desktop& desktop, std::int32_t pid, const std::string& text);

}  // namespace deskwave::testing
