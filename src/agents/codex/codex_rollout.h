#pragma once

// Reading the rollout files that the Codex CLI writes for each session, under
// ~/.codex/sessions/YYYY/MM/DD/rollout-<local time>-<session id>.jsonl: from
// lines to entries, conversation turns and the state of the turn that runs.
// Everything in namespace codex_rollout is pure (no files, no clock, no
// threads), safe to call from any thread and on any input; the last part of
// this header finds and reads the files themselves (codex_sessions.cpp).
//
// What Codex 0.171.0 writes, one JSON object per line, each
// {"timestamp": "2026-12-13T09:38:02.874Z", "ordinal": N, "type": T, "payload": {...}}
// with the time stamp in UTC with milliseconds (the other keys vary):
//
//   session_meta   the first line: {"id", "cwd", "originator": "codex-tui",
//                  "cli_version", "source", "thread_source", "base_instructions",
//                  …}. A subagent's session (a file of its own in the same
//                  folder) has "source": {"subagent": {…}}, "thread_source":
//                  "subagent" and "parent_thread_id".
//   turn_context, world_state, token_usage_record: settings and bookkeeping.
//   response_item  the conversation as the model sees it:
//     {"type": "message", "role": "developer", …}: instructions (permissions,
//       skills, collaboration mode); nobody typed them.
//     {"type": "message", "role": "user", "content": [{"type": "input_text",
//       "text": …}, …], "internal_chat_message_metadata_passthrough":
//       {"content_item_kinds": [...], "content_item_metadata": [{"provenance":
//       {"type": …}}, …]}}: one provenance per content part. "user" (kind
//       "user.text") is text typed at the desk, as typed: several lines and
//       any characters. Everything else in the user role was added by Codex:
//       "<environment_context>…" and "<turn_aborted>…" (provenance
//       "harness"), "# AGENTS.md instructions for <folder>\n\n<INSTRUCTIONS>…"
//       (provenance "agents_md", in the same message as the environment
//       context), "<subagent_notification>…" (provenance "tool"), and a shell
//       command typed with "!" as "<user_shell_command>\n<command>\nls\n
//       </command>\n<result>…" (provenance "harness", kind
//       "shell.user_command").
//     {"type": "message", "role": "assistant", "phase": "commentary" |
//       "final_answer", "content": [{"type": "output_text", "text": …}]}: a
//       whole message, written once it has streamed to its end.
//     {"type": "function_call", "name": "exec_command", "arguments": "{\"cmd\":…}",
//       "call_id"}, then {"type": "function_call_output", "call_id", "output"}.
//   event_msg      what the interface shows:
//     task_started {"turn_id", …} before the prompt's message;
//     item_completed {"item": {"type": "UserMessage" | "AgentMessage" |
//       "CommandExecution", …}} alongside the response items;
//     token_count, thread_settings_applied;
//     task_complete {"turn_id", "last_agent_message": text or null} ends a
//       turn (null when the turn said nothing, as for a "!" shell command);
//     turn_aborted {"reason": "interrupted"} ends a turn stopped with Escape;
//       what streamed before it is not written at all.
//   A prompt typed while a turn runs joins that turn: its user message
//   follows, and the turn's last message answers it. "codex resume" appends
//   to the session's rollout; "codex fork" starts a new one that holds only
//   the new turns.
//
// A user message without provenance metadata (as older versions write them)
// is told to be Codex's own by the tag its text starts with.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/claude_transcript.h"
#include "platform/runtime/clock.h"

namespace deskwave::codex_rollout {

using Json = nlohmann::json;

// What the first entry of a rollout says about its session.
struct SessionMeta {
  std::string id;
  std::string cwd;        // the folder Codex ran in
  bool subagent = false;  // a subagent's session, started by the model, not at the desk

  bool operator==(const SessionMeta&) const = default;
};
// The session of a "session_meta" entry; nullopt for any other entry.
std::optional<SessionMeta> sessionMetaOf(const Json& entry);

// A message in the user role: typed at the desk (a prompt, or a shell command
// typed with "!", as "!command"), or added by Codex itself (context).
enum class UserMessageKind { prompt, shellCommand, context };
struct UserMessage {
  UserMessageKind kind = UserMessageKind::context;
  std::string text;  // trimmed; empty for context

  bool operator==(const UserMessage&) const = default;
};
// The user message of a "response_item" entry; nullopt for any other entry.
std::optional<UserMessage> userMessageOf(const Json& entry);

// The text of an assistant message ("output_text" parts joined with "\n");
// nullopt for any other entry or when the text is empty.
std::optional<std::string> assistantTextOf(const Json& entry);

// One step of the desk conversation, as the mirrors report it: a prompt typed
// at the desk or a completed reply (Codex asks no multiple-choice questions).
// `ts` is the entry's time stamp as written.
using Turn = claude_transcript::Turn;

// Groups rollout entries into turns, one entry at a time (see turns()).
// Between turns nothing is carried from one entry to the next, so a reader
// that stops after an entry that left the grouper idle can later resume after
// it with a new grouper and lose nothing.
class TurnGrouper {
 public:
  void add(const Json& entry);
  // True when no reply text is being collected: the state of a new grouper.
  bool idle() const { return parts_.empty(); }
  // The turns formed since the last call.
  std::vector<Turn> take();

 private:
  std::vector<std::string> parts_;  // the assistant messages since the last prompt
  std::vector<Turn> turns_;
};

// Groups rollout entries into turns, in order. A user message typed at the
// desk is a user turn (trimmed; not when empty or this program's debug-log
// text), and a "!" shell command a user turn "!command"; a prompt starts
// afresh. A task_complete entry ends the turn with its reply: its
// "last_agent_message", else the last assistant message since the prompt,
// cleaned (text_rules::cleanAssistantText) and stamped with the task_complete
// entry; none when empty or debug-log text. An interruption (turn_aborted)
// ends the turn without a reply. Messages Codex adds itself, other entries,
// and entries of other shapes are ignored.
std::vector<Turn> turns(const std::vector<Json>& entries);
// turns() of the lines of a rollout (see claude_transcript::tailLines);
// lines that are not whole JSON objects are skipped.
std::vector<Turn> turnsFromLines(const std::vector<std::string_view>& lines);

// The state of the turn at the end of the entries: whether one runs, and the
// text its assistant messages have said since the prompt (joined with "\n",
// cleaned and trimmed; nullopt when none or no turn runs). A turn runs from
// task_started, a typed prompt, an assistant message or a tool call on, until
// task_complete or turn_aborted.
struct RunningTurn {
  bool running = false;
  std::optional<std::string> text;

  bool operator==(const RunningTurn&) const = default;
};
RunningTurn runningTurn(const std::vector<Json>& entries);
RunningTurn runningTurnFromLines(const std::vector<std::string_view>& lines);

}  // namespace deskwave::codex_rollout

namespace deskwave {

// ---- The rollout files on disk: finding them, telling desk sessions from
// subagents' and finding the session last written in a folder.

// <home>/.codex/sessions: rollouts live below it in YYYY/MM/DD folders.
std::filesystem::path codexSessionsRoot(const std::filesystem::path& home);

// Calls `visit` with every rollout file below `sessionsRoot`: files named
// "rollout-*.jsonl" in its non-hidden folders, at most four levels down.
void forEachCodexRollout(const std::filesystem::path& sessionsRoot,
                         const std::function<void(const std::filesystem::path&)>& visit);

// A rollout's first line is read up to this many bytes (its session_meta
// carries the instructions, tens of kilobytes).
inline constexpr std::size_t kSessionMetaMaxBytes = 1'000'000;

// What a rollout's first line says about its session. A whole first line that
// is no session_meta entry gives an empty SessionMeta (not a subagent's).
// nullopt while the file cannot be read or its first line is not whole yet.
std::optional<codex_rollout::SessionMeta> readCodexSessionMeta(const std::filesystem::path& file);

// A rollout file with its modification time and session.
struct CodexSessionFile {
  std::filesystem::path file;
  WallTime modified;
  codex_rollout::SessionMeta meta;
};
// The most recently modified rollout of a session held at the desk (a
// subagent's is skipped), held in folder `cwd` when given; nullopt when there
// is none. Folders are compared as written, lexically normalised.
std::optional<CodexSessionFile> newestCodexSession(const std::filesystem::path& sessionsRoot,
                                                   const std::optional<std::filesystem::path>& cwd = std::nullopt);
// When Codex last wrote a desk session held in folder `cwd` (to choose among
// several Codex sessions running at once); nullopt when it wrote none.
std::optional<WallTime> codexSessionLastWritten(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace deskwave
