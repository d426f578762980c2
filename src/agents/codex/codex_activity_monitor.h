#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agents/codex/codex_rollout.h"
#include "capture/ai_cockpit_monitor.h"
#include "capture/transcript_files.h"
#include "platform/files/tree_changes.h"
#include "platform/runtime/runtime.h"

namespace deskwave {

// Follows the newest Codex rollout held at the desk (subagents' skipped) under
// <home>/.codex/sessions and publishes the turn that runs in it. Every two
// seconds (on the utility executor) it looks the newest rollout up; when it
// changed (another file, another modification time or size) it computes the
// running turn (codex_rollout::runningTurn) and posts on the main executor
// what changed since it last posted: onTurnRunning(true) when a turn starts,
// onPartial with the text said so far (nullopt once there is none), and
// onTurnRunning(false) when it ends, in that order. Nothing is posted while
// nothing changes, so another source may publish partials under the same tab
// meanwhile. With `changes` (the watcher of the sessions tree) a poll while
// nothing changed there reads no file.
class CodexActivityMonitor final : public AICockpitMonitor, public std::enable_shared_from_this<CodexActivityMonitor> {
 public:
  static constexpr double kPollPeriod = 2.0;

  static std::shared_ptr<CodexActivityMonitor> create(Runtime runtime, std::filesystem::path home,
                                                      std::shared_ptr<TreeChanges> changes = nullptr);
  ~CodexActivityMonitor() override;

  // Main thread. Idempotent: polls two seconds later and every two seconds after.
  void start() override;

 private:
  CodexActivityMonitor(Runtime runtime, std::filesystem::path home, std::shared_ptr<TreeChanges> changes);
  void poll();
  std::optional<TranscriptStamp> newestDeskRollout();  // with mutex_ held

  Runtime runtime_;
  std::filesystem::path sessionsRoot_;
  bool started_ = false;  // main thread only
  TaskHandle timer_;
  TreeChangeCursor changes_;

  std::mutex mutex_;  // the polls' state below
  std::optional<TranscriptStamp> lastSeen_;
  codex_rollout::RunningTurn published_;              // what the hooks were last given
  std::unordered_map<std::string, bool> deskByFile_;  // whether a rollout is a desk session, by path
};

}  // namespace deskwave
