#include "desktop/fixture_app.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace deskwave::testing {

std::string fixtureScript(FixtureKind kind) {
  std::string gtk = DESKWAVE_FIXTURE_CHAT;
  if (kind == FixtureKind::gtkChat) return gtk;
  // The other windows' scripts sit next to the GTK one.
  const auto folder = gtk.substr(0, gtk.rfind('/') + 1);
  return folder + (kind == FixtureKind::qtChat ? "fixture_qt_chat.py" : "chromium/open_chat.py");
}

FixtureApp::FixtureApp(std::vector<std::string> extraEnvironment)
    : FixtureApp(FixtureKind::gtkChat, std::move(extraEnvironment)) {}

FixtureApp::FixtureApp(FixtureKind kind, std::vector<std::string> extraEnvironment,
                       std::vector<std::string> arguments) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extraEnvironment) env.push_back(std::move(e));
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string python = "/usr/bin/python3";
  std::string script = fixtureScript(kind);
  std::vector<char*> argv = {python.data(), script.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
  // Chromium takes longer to show its page than a GTK or Qt window, more so on a busy machine.
  const auto startTimeout = std::chrono::seconds(kind == FixtureKind::chromiumChat ? 60 : 20);
  const auto ready = pid_ ? waitForLine("READY", startTimeout) : std::nullopt;
  if (pid_ && !ready) {
    // SIGTERM lets the Chromium launcher stop the browser it started.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  if (ready) applicationPid_ = static_cast<pid_t>(std::atoi(ready->c_str() + 5));
}

FixtureApp::~FixtureApp() {
  if (pid_) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();  // ends at end of file
}

void FixtureApp::readLoop(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      changed_.notify_all();
      pending.erase(0, end + 1);
    }
  }
  close(fd);
}

std::optional<std::string> FixtureApp::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                                   std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> FixtureApp::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool inTestSession() { return std::getenv("DESKWAVE_TEST_SESSION") != nullptr; }

bool showsText(Desktop& desktop, std::int32_t pid, const std::string& text) {
  std::vector<UiElement> pending = {desktop.applicationElement(pid)};
  for (int visited = 0; !pending.empty() && visited < 500; ++visited) {
    auto element = pending.back();
    pending.pop_back();
    if (!element) continue;
    if (desktop.text(element, TextAttribute::value).value_or("").find(text) != std::string::npos) return true;
    for (auto& child : desktop.related(element, Relation::children)) pending.push_back(std::move(child));
  }
  return false;
}

}  // namespace deskwave::testing
