#include <gmock/gmock.h>

#include <map>

#include "terminal/agent_sessions.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;

const AgentProgram kClaude{"Claude Code", {"claude"}, {"claude-code/cli.js"}};
const AgentProgram kCodex{"Codex", {"codex"}, {"codex.js"}};

ProcessInfo process(std::int32_t pid, std::int32_t ppid, std::string exe, std::vector<std::string> argv,
                    std::optional<std::string> tty, std::uint64_t start = 100) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.exe = std::move(exe);
  p.argv = std::move(argv);
  p.tty = std::move(tty);
  p.cwd = "/home/u/project-" + std::to_string(pid);
  p.startTicks = start;
  p.processGroup = p.terminalForegroundGroup = pid;
  return p;
}

std::vector<std::int32_t> sessionPids(const std::vector<ProcessInfo>& table, const AgentProgram& program) {
  std::vector<std::int32_t> pids;
  for (const auto& s : findAgentSessions(table, program)) pids.push_back(s.pid);
  return pids;
}

struct FindCase {
  const char* what;
  std::vector<ProcessInfo> table;
  AgentProgram program;
  std::vector<std::int32_t> sessions;
};

TEST(FindAgentSessions, RecognisesEachWayAnAgentRunsAndOneSessionPerAgent) {
  const std::string pts1 = "/dev/pts/1", pts2 = "/dev/pts/2";
  const std::vector<FindCase> cases = {
      {"the native binary, named by its version, started as claude",
       {process(10, 1, "/home/u/.local/share/claude/versions/2.0.14", {"claude"}, pts1)},
       kClaude,
       {10}},
      {"node titled claude by the program itself", {process(10, 1, "/usr/bin/node", {"claude"}, pts1)}, kClaude, {10}},
      {"node running the package's script",
       {process(10, 1, "/usr/bin/node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, pts1)},
       kClaude,
       {10}},
      {"another package's cli.js is not the agent",
       {process(10, 1, "/usr/bin/node", {"node", "/usr/lib/node_modules/eslint/bin/cli.js"}, pts1)},
       kClaude,
       {}},
      {"node with options before codex.js, and the native binary it starts on the same terminal",
       {process(10, 1, "/usr/bin/node", {"node", "--no-warnings", "/usr/lib/node_modules/@openai/codex/bin/codex.js"},
                pts1),
        process(11, 10, "/usr/lib/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/codex/codex", {"codex"},
                pts1)},
       kCodex,
       {10}},
      {"bun running a launcher named like the binary",
       {process(10, 1, "/home/u/.bun/bin/bun", {"bun", "/home/u/.bun/bin/codex"}, pts1)},
       kCodex,
       {10}},
      {"an editor opening codex.js is not the agent",
       {process(10, 1, "/usr/bin/vim", {"vim", "codex.js"}, pts1)},
       kCodex,
       {}},
      {"without a terminal (a background run) there is nothing to type into",
       {process(10, 1, "/usr/bin/codex", {"codex", "exec", "fix it"}, std::nullopt)},
       kCodex,
       {}},
      {"a helper started by the agent through a shell belongs to its session",
       {process(10, 1, "/usr/bin/claude", {"claude"}, pts1), process(11, 10, "/bin/bash", {"bash"}, pts1),
        process(12, 11, "/usr/bin/claude", {"claude", "-p", "review"}, pts1)},
       kClaude,
       {10}},
      {"two agents in two terminals are two sessions",
       {process(10, 1, "/usr/bin/claude", {"claude"}, pts1), process(20, 1, "/usr/bin/claude", {"claude"}, pts2)},
       kClaude,
       {10, 20}},
      {"the other program's processes are not counted",
       {process(10, 1, "/usr/bin/claude", {"claude"}, pts1), process(20, 1, "/usr/bin/codex", {"codex"}, pts2)},
       kCodex,
       {20}},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionPids(c.table, c.program), c.sessions) << c.what;
}

TEST(FindAgentSessions, ASessionCarriesTheProcesssTerminalFolderAndStart) {
  const auto table = {process(10, 1, "/usr/bin/claude", {"claude"}, "/dev/pts/4", 777)};
  EXPECT_THAT(findAgentSessions(table, kClaude),
              ElementsAre(AgentSession{10, "/dev/pts/4", "/home/u/project-10", 777}));
}

struct ChooseCase {
  const char* what;
  std::map<std::int32_t, int> writtenSecondsAgo;  // sessions without an entry have no transcript time
  bool withLastWritten;
  std::optional<std::int32_t> chosen;
};

TEST(ChooseSession, PrefersTheLastWrittenTranscriptThenTheNewestProcess) {
  // pid 1 started first, pid 3 last.
  const std::vector<AgentSession> sessions = {
      {1, "/dev/pts/1", "/a", 100}, {2, "/dev/pts/2", "/b", 200}, {3, "/dev/pts/3", "/c", 300}};
  const auto now = WallTime{} + std::chrono::hours(1000);
  const std::vector<ChooseCase> cases = {
      {"the most recently written transcript wins over newer processes", {{1, 5}, {2, 60}, {3, 120}}, true, 1},
      {"a session with a time wins over those without", {{1, 600}}, true, 1},
      {"equal times fall back to the newest process", {{1, 5}, {2, 5}}, true, 2},
      {"no times: the newest process", {}, true, 3},
      {"no ranking function: the newest process", {}, false, 3},
  };
  for (const auto& c : cases) {
    LastWritten lastWritten;
    if (c.withLastWritten)
      lastWritten = [&](const AgentSession& s) -> std::optional<WallTime> {
        const auto it = c.writtenSecondsAgo.find(s.pid);
        if (it == c.writtenSecondsAgo.end()) return std::nullopt;
        return now - std::chrono::seconds(it->second);
      };
    const auto chosen = chooseSession(sessions, lastWritten);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->pid, c.chosen) << c.what;
  }
  EXPECT_EQ(chooseSession({}, {}), std::nullopt);
}

}  // namespace
}  // namespace deskwave::testing
