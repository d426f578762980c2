#pragma once

#include <filesystem>
#include <memory>

#include "capture/conversation_monitor.h"
#include "capture/session_turn_reader.h"
#include "platform/files/tree_changes.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/runtime.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// Mirrors the Codex conversations held at the desk from the rollout files
// under <home>/.codex/sessions (see codex_rollout.h). Every two seconds (on
// the utility executor) it reads each rollout that changed since the last
// poll, from where it stopped in that file, and reports each new turn: prompts
// typed at the desk (onUserPrompt) and completed replies (onReply), each posted
// on the main executor in the rollout's order (sessions in the order they were
// last written). Codex asks no multiple-choice questions: onQuestion is never
// called. Subagents' sessions are not followed.
//
// Progress is kept per rollout as the byte offset after the last whole turn,
// under "deskwave.codex.sessions", with the start rules of the Claude
// monitor (SessionTurnReader): on the very first start the history is not
// replayed, after a restart every session goes on where it stopped, and a
// rollout that appears while running is new as a whole. With `changes` (the
// watcher of the sessions tree) a poll while nothing changed there reads no
// file.
class CodexSessionMonitor final : public ConversationMonitor, public std::enable_shared_from_this<CodexSessionMonitor> {
 public:
  static constexpr double kPollPeriod = 2.0;
  static constexpr const char* kSessionsKey = "deskwave.codex.sessions";

  static std::shared_ptr<CodexSessionMonitor> create(Runtime runtime, std::filesystem::path home,
                                                     std::shared_ptr<SettingsStore> settings,
                                                     std::shared_ptr<DebugLog> log,
                                                     std::shared_ptr<TreeChanges> changes = nullptr);
  ~CodexSessionMonitor() override;

  // Main thread. Idempotent: the first call settles the starting point and
  // starts polling, two seconds later and every two seconds after.
  void start() override;

 private:
  CodexSessionMonitor(Runtime runtime, std::filesystem::path home, std::shared_ptr<SettingsStore> settings,
                      std::shared_ptr<DebugLog> log, std::shared_ptr<TreeChanges> changes);
  void poll();

  Runtime runtime_;
  std::shared_ptr<DebugLog> log_;
  SessionTurnReader reader_;  // the polls' state
  bool started_ = false;      // main thread only
  TaskHandle timer_;
};

}  // namespace deskwave
