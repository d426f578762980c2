#pragma once

// Rollout entries in the shapes the real Codex CLI writes them (see
// recorded_rollouts.h), reduced to the keys that tell one entry from another.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/virtual_time.h"

namespace deskwave::testing::codex {

using Json = nlohmann::json;

// "2026-01-01T00:MM:SS.mmmZ": the stamp `seconds` after the virtual clock's start.
inline std::string ts(double seconds) {
  const long ms = std::lround(seconds * 1000);
  char b[40];
  std::snprintf(b, sizeof b, "2026-01-01T%02ld:%02ld:%02ld.%03ldZ", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return b;
}

inline std::string entry(double at, const char* type, Json payload) {
  return Json{{"timestamp", ts(at)}, {"type", type}, {"payload", std::move(payload)}}.dump();
}

inline std::string sessionMeta(double at, const std::string& cwd, bool subagent = false) {
  Json meta = {{"id", "01a26ed0-eb1b-7673-a6b2-11d7f60ec727"},
               {"cwd", cwd},
               {"originator", "codex-tui"},
               {"cli_version", "0.171.0"},
               {"source", "vscode"},
               {"thread_source", "user"}};
  if (subagent) {
    meta["source"] = {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p"}, {"depth", 1}}}}}};
    meta["thread_source"] = "subagent";
  }
  return entry(at, "session_meta", std::move(meta));
}

// A user-role message whose parts carry these provenances ("user": typed).
inline std::string userMessage(double at, const std::vector<std::pair<std::string, std::string>>& parts) {
  Json content = Json::array();
  Json provenance = Json::array();
  for (const auto& [text, source] : parts) {
    content.push_back({{"type", "input_text"}, {"text", text}});
    provenance.push_back({{"provenance", {{"type", source}}}});
  }
  return entry(at, "response_item",
               {{"type", "message"},
                {"role", "user"},
                {"content", std::move(content)},
                {"internal_chat_message_metadata_passthrough", {{"content_item_metadata", std::move(provenance)}}}});
}
inline std::string prompt(double at, const std::string& text) { return userMessage(at, {{text, "user"}}); }
inline std::string environmentContext(double at) {
  return userMessage(at,
                     {{"<environment_context>\n  <cwd>/home/dev/project</cwd>\n</environment_context>", "harness"}});
}

inline std::string agentMessage(double at, const std::string& text, const char* phase = "final_answer") {
  return entry(at, "response_item",
               {{"type", "message"},
                {"role", "assistant"},
                {"phase", phase},
                {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}});
}
inline std::string functionCall(double at) {
  return entry(at, "response_item",
               {{"type", "function_call"},
                {"name", "exec_command"},
                {"arguments", R"({"cmd": "make test"})"},
                {"call_id", "call_1"}});
}
inline std::string functionOutput(double at) {
  return entry(at, "response_item",
               {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "Process exited with code 0"}});
}

inline std::string event(double at, Json payload) { return entry(at, "event_msg", std::move(payload)); }
inline std::string taskStarted(double at) { return event(at, {{"type", "task_started"}, {"turn_id", "t"}}); }
inline std::string taskComplete(double at, const std::optional<std::string>& last) {
  return event(at, {{"type", "task_complete"}, {"turn_id", "t"}, {"last_agent_message", last ? Json(*last) : Json()}});
}
inline std::string turnAborted(double at) {
  return event(at, {{"type", "turn_aborted"}, {"turn_id", "t"}, {"reason", "interrupted"}});
}
inline std::string tokenCount(double at) { return event(at, {{"type", "token_count"}, {"info", nullptr}}); }

// A whole turn: task_started, the prompt, the reply and task_complete.
inline std::vector<std::string> turn(double at, const std::string& asked, const std::string& answered) {
  return {taskStarted(at), prompt(at, asked), agentMessage(at + 0.5, answered), taskComplete(at + 0.6, answered)};
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Writes `bytes` to `file` (folders made) with the given modification time.
inline void writeBytes(const std::filesystem::path& file, std::string_view bytes, WallTime modified) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// The time `seconds` after the virtual clock's start.
inline WallTime at(double seconds) {
  return VirtualTime::defaultStart() + std::chrono::duration_cast<WallTime::duration>(Seconds(seconds));
}

}  // namespace deskwave::testing::codex
