#include "terminal/agent_sessions.h"

#include <algorithm>

#include "terminal/process_tree.h"

namespace deskwave {
namespace {

bool among(const std::string& name, const std::vector<std::string>& names) {
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// Programs that run a script named on their command line.
bool isInterpreter(const std::string& name) {
  return name == "node" || name == "nodejs" || name == "bun" || name == "deno" || name.starts_with("python");
}

}  // namespace

bool runsAgentProgram(const ProcessInfo& process, const AgentProgram& program) {
  const auto binary = baseName(process.exe.string());
  const auto command = process.argv.empty() ? std::string() : baseName(process.argv.front());
  if (among(binary, program.executables) || among(command, program.executables)) return true;
  if (!isInterpreter(binary) && !isInterpreter(command)) return false;
  // The script is the interpreter's first argument that is not an option.
  const auto script = std::find_if(process.argv.begin() + (process.argv.empty() ? 0 : 1), process.argv.end(),
                                   [](const std::string& a) { return !a.starts_with("-"); });
  if (script == process.argv.end()) return false;
  const auto name = baseName(*script);
  if (among(name, program.executables)) return true;
  return std::any_of(program.scripts.begin(), program.scripts.end(), [&](const std::string& wanted) {
    if (wanted.find('/') == std::string::npos) return name == wanted;
    return *script == wanted || script->ends_with("/" + wanted);
  });
}

std::vector<AgentSession> findAgentSessions(const std::vector<ProcessInfo>& processes, const AgentProgram& program) {
  const ProcessTree tree(processes);
  std::vector<AgentSession> sessions;
  for (const auto& process : processes) {
    if (!process.tty || !runsAgentProgram(process, program)) continue;
    const auto ancestors = tree.ancestors(process.pid);
    const bool partOfAnother = std::any_of(ancestors.begin(), ancestors.end(), [&](const ProcessInfo* above) {
      return above->tty == process.tty && runsAgentProgram(*above, program);
    });
    if (partOfAnother) continue;
    sessions.push_back({process.pid, *process.tty, process.cwd, process.startTicks});
  }
  return sessions;
}

std::optional<AgentSession> chooseSession(const std::vector<AgentSession>& sessions, const LastWritten& lastWritten) {
  std::optional<AgentSession> best;
  std::optional<WallTime> bestWritten;
  for (const auto& session : sessions) {
    const auto written = lastWritten ? lastWritten(session) : std::nullopt;
    bool better = !best;
    if (best) {
      if (written != bestWritten) better = written && (!bestWritten || *written > *bestWritten);
      else
        better =
            session.startTicks != best->startTicks ? session.startTicks > best->startTicks : session.pid > best->pid;
    }
    if (better) {
      best = session;
      bestWritten = written;
    }
  }
  return best;
}

}  // namespace deskwave
