#include "system/codex/codex_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agents/codex/codex_rollout.h"
#include "capture/claude_transcript.h"
#include "capture/transcript_files.h"
#include "cli/cli_process.h"
#include "platform/text/text.h"
#include "system/marked_processes.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable that marks every process of one session.
constexpr const char* kMarker = "DESKWAVE_CODEX_SESSION";

// A TOML basic string.
std::string tomlString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The text in Codex's composer: from its last row starting with the prompt
// sign "›" down to the blank row above the status line, the sign and the
// indentation of continued rows left out.
std::string composerText(const std::string& screen) {
  static const std::string kSign = "\u203a";
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  std::size_t first = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].rfind(kSign, 0) == 0) first = i;
  std::string text;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (i > first && row.find_first_not_of(' ') == std::string::npos) break;
    text += (i == first ? row.substr(kSign.size()) : row) + "\n";
  }
  return text;
}

// `text` without any white space: a composer wraps long rows and indents
// continued ones, so only the characters themselves are compared.
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c != ' ' && c != '\n' && c != '\t') out += c;
  return out;
}

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void prepareCodexHome(const fs::path& home, const fs::path& project, const std::string& standinUrl) {
  // Each key is one this Codex version accepts under --strict-config.
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml") << "model = \"stand-in-model\"\n"
                                                 << "model_provider = \"standin\"\n"
                                                 << "check_for_update_on_startup = false\n"
                                                 << "\n[analytics]\nenabled = false\n"
                                                 << "\n[feedback]\nenabled = false\n"
                                                 << "\n[tui]\nanimations = false\n"
                                                 << "\n[model_providers.standin]\n"
                                                 << "name = \"Responses API stand-in\"\n"
                                                 << "base_url = " << tomlString(standinUrl + "/v1") << "\n"
                                                 << "wire_api = \"responses\"\n"
                                                 << "env_key = \"" << kCodexApiKeyVariable << "\"\n"
                                                 << "request_max_retries = 0\n"
                                                 << "stream_max_retries = 0\n"
                                                 << "\n[projects." << tomlString(project.string()) << "]\n"
                                                 << "trust_level = \"trusted\"\n";
}

CodexSession::CodexSession(Options options) : options_(std::move(options)) {
  static std::atomic<int> sessions{0};
  server_ = "deskwave-codex-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
  // Only what Codex needs, so that nothing of the machine's own set-up (a key,
  // another configuration folder) reaches it.
  std::vector<std::string> environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + options_.home.string(),
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      "LANG=C.UTF-8",
      std::string(kCodexApiKeyVariable) + "=" + options_.apiKey,
      std::string(kMarker) + "=" + server_,
  };
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  std::vector<std::string> arguments = {"new-session", "-d",           "-s", kPane, "-x",
                                        "160",         "-y",           "50", "-c",  options_.project.string(),
                                        "--",          "/usr/bin/env", "-i"};
  arguments.insert(arguments.end(), environment.begin(), environment.end());
  arguments.push_back(options_.binary.string());
  arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
  tmux(arguments);
}

CodexSession::~CodexSession() { stop(); }

std::string CodexSession::tmux(const std::vector<std::string>& arguments) const {
  // No configuration file; the socket lives in the temporary home.
  std::vector<std::string> argv = {options_.tmux.string(), "-f", "/dev/null", "-L", server_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CliProcess process(argv, {{"TMUX_TMPDIR", options_.home.string()}, {"TMUX", ""}, {kMarker, server_}});
  return process.finish(10).out;
}

std::string CodexSession::screen() const { return tmux({"capture-pane", "-p", "-t", kPane}); }

bool CodexSession::waitForScreen(const std::function<bool(const std::string&)>& condition,
                                 std::chrono::milliseconds timeout) const {
  return waitFor([&] { return condition(screen()); }, timeout);
}

std::optional<fs::path> CodexSession::rollout() const {
  const auto newest = newestCodexSession(codexSessionsRoot(options_.home));
  return newest ? std::optional<fs::path>(newest->file) : std::nullopt;
}

bool CodexSession::waitUntilIdle(std::chrono::milliseconds timeout) const {
  return waitFor(
      [&] {
        const auto s = screen();
        if (s.find("? for shortcuts") == std::string::npos || composerText(s).empty()) return false;
        const auto file = rollout();
        if (!file) return true;  // no prompt yet
        const auto tail = readTranscriptTail(*file);
        return !codex_rollout::runningTurnFromLines(claude_transcript::tailLines(tail.bytes, tail.startsMidFile))
                    .running;
      },
      timeout);
}

bool CodexSession::submit(const std::string& text) const {
  const auto before = promptsRecorded(trimWhitespace(text));
  if (text.find('\n') == std::string::npos) {
    tmux({"send-keys", "-t", kPane, "-l", text});
  } else {
    // Line breaks typed one by one would each send the prompt: a terminal
    // pastes them bracketed.
    tmux({"set-buffer", "-b", server_, "--", text});
    tmux({"paste-buffer", "-p", "-d", "-b", server_, "-t", kPane});
  }
  // Return sent with the text could be taken as part of a paste: it goes once
  // the composer shows the text.
  // A long paste shows as a placeholder ("[Pasted Content 4722 chars]"), the
  // whole text still going to the model and the rollout.
  const auto wanted = squeezed(text);
  const auto shown = [&](const std::string& s) {
    const auto composer = squeezed(composerText(s));
    return composer == wanted || composer.starts_with("[PastedContent");
  };
  if (!waitForScreen(shown, 10s)) return false;
  press("Enter");
  return waitFor([&] { return promptsRecorded(trimWhitespace(text)) > before; }, 30s);
}

std::size_t CodexSession::promptsRecorded(const std::string& text) const {
  const auto file = rollout();
  if (!file) return 0;
  const auto bytes = readWhole(*file);
  std::size_t count = 0;
  for (const auto& turn : codex_rollout::turnsFromLines(claude_transcript::tailLines(bytes, false)))
    count += turn.isUser && turn.text == text;
  return count;
}

void CodexSession::press(const std::string& key) const { tmux({"send-keys", "-t", kPane, key}); }

std::vector<std::string> CodexSession::survivors() const {
  std::vector<std::string> out;
  for (const auto& [pid, command] : markedProcesses(kMarker, server_))
    out.push_back(std::to_string(pid) + " " + command);
  return out;
}

std::vector<std::string> CodexSession::stop() {
  if (stopped_) return {};
  stopped_ = true;
  tmux({"kill-server"});  // the pane's Codex gets SIGHUP
  // Codex's background server (which stays for the next Codex of this home)
  // and whatever its commands left running end by pid.
  return endMarkedProcesses(kMarker, server_, 2s);
}

}  // namespace deskwave::testing
