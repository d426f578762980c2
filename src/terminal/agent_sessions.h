#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"
#include "platform/runtime/clock.h"

namespace deskwave {

// A command-line AI agent as it shows in the process table.
struct AgentProgram {
  std::string name;                      // as the user knows it: "Claude Code"
  std::vector<std::string> executables;  // basenames of its binary or launcher: {"claude"}
  // The script an interpreter (node, bun, deno, python) runs for it, by its
  // file name (node …/codex.js → {"codex.js"}) or, for a name other programs
  // use too, by the end of its path ({"claude-code/cli.js"}). An interpreter
  // running a script named like one of `executables` (node /usr/local/bin/codex)
  // counts too.
  std::vector<std::string> scripts;
};

// One running agent in a terminal: the outermost process of the agent there.
struct AgentSession {
  std::int32_t pid = 0;
  std::string tty;               // its terminal, e.g. "/dev/pts/3"
  std::filesystem::path cwd;     // the folder it works in
  std::uint64_t startTicks = 0;  // start time since boot: larger is newer
  bool operator==(const AgentSession&) const = default;
};

// When the agent last wrote its transcript for a session; absent when unknown.
using LastWritten = std::function<std::optional<WallTime>(const AgentSession&)>;

// Whether the process is (a part of) the program: its binary or its command's
// first word is one of the executables, or an interpreter runs one of its scripts.
bool runsAgentProgram(const ProcessInfo& process, const AgentProgram& program);

// The program's sessions among `processes`, in the table's order: processes of
// the program that have a terminal, except those below another process of the
// program on the same terminal (its helpers, or the native binary a launcher
// script started), which belong to that one's session.
std::vector<AgentSession> findAgentSessions(const std::vector<ProcessInfo>& processes, const AgentProgram& program);

// The session a prompt is for: the one whose transcript was written last (a
// session with a time before those without), else, on a tie or without times,
// the newest process. Absent when there is none. `lastWritten` may be empty.
std::optional<AgentSession> chooseSession(const std::vector<AgentSession>& sessions, const LastWritten& lastWritten);

}  // namespace deskwave
