#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "capture/claude_transcript.h"
#include "capture/conversation_monitor.h"
#include "capture/session_turn_reader.h"
#include "capture/transcript_files.h"
#include "platform/files/tree_changes.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/runtime.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// Claude Code's session files: the ".jsonl" files (any letter case) directly
// inside the non-hidden folders of `projectsRoot` (one folder per project).
// Deeper files, such as a session's subagents, are not sessions.
void forEachClaudeSession(const std::filesystem::path& projectsRoot,
                          const std::function<void(const std::filesystem::path&)>& visit);
// Visits those directly in `folder` when it is one of the projects' folders
// (a path to it in any spelling) and returns that folder as forEachClaudeSession
// spells it; nullopt for any other folder.
std::optional<std::filesystem::path> forEachClaudeSessionIn(
    const std::filesystem::path& projectsRoot, const std::filesystem::path& folder,
    const std::function<void(const std::filesystem::path&)>& visit);
// The most recently modified of them; nullopt when there is none.
std::optional<std::filesystem::path> newestClaudeSession(const std::filesystem::path& projectsRoot);

// Mirrors the Claude conversations held at the desk from the session
// transcripts under <home>/.claude/projects. Every two seconds (on the utility
// executor) it reads each session file that changed since the last poll, from
// where it stopped in that file, and reports each new turn: completed replies
// (onReply), questions asked with AskUserQuestion (onQuestion) and prompts typed
// at the desk (onUserPrompt), each posted on the main executor in the
// transcript's order (sessions in the order they were last written).
//
// Progress is kept per session file as the byte offset after the last whole
// turn read, under "deskwave.claude.sessions" (a small JSON map), so that
// several sessions at once, and stamps that do not grow from line to line,
// neither repeat nor lose a turn, and a restart goes on where it stopped. A
// session without progress (written while the monitor was not running, or
// present on the very first start) is read once with a floor: only its turns
// stamped after the time of the last poll are new; on the very first start the
// current time, after an upgrade the newest turn reported before
// ("deskwave.claude.lastTS", which is still kept up to date). With `changes`
// (the watcher of the projects tree) a poll while nothing changed there reads
// no file.
class TranscriptClaudeMonitor final : public ConversationMonitor,
                                      public std::enable_shared_from_this<TranscriptClaudeMonitor> {
 public:
  static constexpr double kPollPeriod = 2.0;
  static constexpr const char* kLastTSKey = "deskwave.claude.lastTS";
  static constexpr const char* kSessionsKey = "deskwave.claude.sessions";

  static std::shared_ptr<TranscriptClaudeMonitor> create(Runtime runtime, std::filesystem::path home,
                                                         std::shared_ptr<SettingsStore> settings,
                                                         std::shared_ptr<DebugLog> log,
                                                         std::shared_ptr<TreeChanges> changes = nullptr);
  ~TranscriptClaudeMonitor() override;

  // Main thread. Idempotent: the first call settles the starting point and
  // starts polling, two seconds later and every two seconds after.
  void start() override;

  // The newest session file; nullopt when there is none.
  std::optional<std::filesystem::path> activeSessionFile() const;

 private:
  TranscriptClaudeMonitor(Runtime runtime, std::filesystem::path home, std::shared_ptr<SettingsStore> settings,
                          std::shared_ptr<DebugLog> log, std::shared_ptr<TreeChanges> changes);
  void poll();
  void report(const claude_transcript::Turn& turn);

  Runtime runtime_;
  std::filesystem::path projectsRoot_;
  std::shared_ptr<DebugLog> log_;
  SessionTurnReader reader_;  // the polls' state
  bool started_ = false;      // main thread only
  TaskHandle timer_;
};

}  // namespace deskwave
