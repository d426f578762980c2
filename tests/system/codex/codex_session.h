#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace deskwave::testing {

// The environment variable through which Codex gets its API key (the model
// provider's env_key in the configuration that prepareCodexHome writes).
inline constexpr const char* kCodexApiKeyVariable = "DESKWAVE_CODEX_API_KEY";

// Writes what the real Codex CLI needs in `home` to start straight into its
// prompt, with no dialog in the way: ~/.codex/config.toml with a model
// provider "standin" speaking the Responses API at `standinUrl` + "/v1" (the
// key in kCodexApiKeyVariable, no retries), `project` trusted, and no update
// check, analytics, feedback uploads or start-up animation. Approvals and the
// sandbox are Codex's defaults (ask on request, write inside the project).
void prepareCodexHome(const std::filesystem::path& home, const std::filesystem::path& project,
                      const std::string& standinUrl);

// Codex at the desk: the real CLI in a private tmux server (its own socket in
// `home`, no configuration file), in `home` and `project`. The test types
// with send-keys (a text of several lines is pasted bracketed, as a terminal
// pastes) and reads the screen with capture-pane; whether a turn runs is read
// from the session's rollout, since Codex's screen does not always show it.
//
// Every process started in the server carries a marker in its environment,
// by which stop() finds the ones that outlive the server. Among them is
// Codex's shared background server ("app-server --managed-daemon", started
// from a copy of itself under ~/.codex/packages), which serves every Codex
// of the same home: stopping one session ends it for all of that home, so
// sessions that share a home are stopped together (or run with
// "--no-daemon" in Options::arguments).
class CodexSession {
 public:
  struct Options {
    std::filesystem::path binary;  // the codex executable
    std::filesystem::path tmux;    // the tmux executable
    std::filesystem::path home;    // prepared with prepareCodexHome
    std::filesystem::path project;
    std::string apiKey = "sk-deskwave-stand-in";
    std::vector<std::string> arguments;  // more command-line arguments for codex
  };
  explicit CodexSession(Options options);
  ~CodexSession();
  CodexSession(const CodexSession&) = delete;
  CodexSession& operator=(const CodexSession&) = delete;

  // The tmux server's socket name (tmux -L) and the pane Codex runs in, for
  // typing into it from outside the harness.
  const std::string& server() const { return server_; }
  static constexpr const char* kPane = "desk";

  // The visible screen, one line per row.
  std::string screen() const;
  // Waits until the screen satisfies `condition`, checking every 100 ms.
  bool waitForScreen(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds timeout) const;
  // Waits until Codex waits for a prompt: its composer is on the screen and
  // no turn runs in its rollout.
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;
  // Types `text` into the composer (pasted bracketed when it holds a line
  // break) and, once the composer shows it (or the placeholder of a long
  // paste), presses Return; then waits until the rollout records it as a
  // prompt. False when either did not happen.
  bool submit(const std::string& text) const;
  // Presses one key, named as tmux names it ("Escape", "Enter").
  void press(const std::string& key) const;
  // The session's rollout (the newest desk session under ~/.codex/sessions),
  // once Codex has written it (at the first prompt).
  std::optional<std::filesystem::path> rollout() const;

  // Ends the tmux server and every process started in it, by pid (SIGKILL for
  // those that outlive it, the background server among them); returns a
  // description of those that had to be killed.
  std::vector<std::string> stop();
  // The processes started in the server that still run, as "PID COMMAND".
  std::vector<std::string> survivors() const;

 private:
  std::string tmux(const std::vector<std::string>& arguments) const;
  // How many times the rollout records `text` as a prompt typed at the desk.
  std::size_t promptsRecorded(const std::string& text) const;

  Options options_;
  std::string server_;  // the tmux socket name, also the process marker
  bool stopped_ = false;
};

}  // namespace deskwave::testing
