#include "agents/installed_agents.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void writeProgram(const fs::path& file, bool executable) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), executable ? 0755 : 0644);
}

TEST(InstalledAgents, SearchesThePathThenThePerUserPlaces) {
  const auto folders = agentSearchFolders("/home/ada", "/usr/bin::/opt/tools/bin:");
  EXPECT_THAT(folders, ElementsAre("/usr/bin", "/opt/tools/bin", "/home/ada/.local/bin", "/home/ada/.npm-global/bin",
                                   "/home/ada/.bun/bin", "/home/ada/.claude/local", "/home/ada/.volta/bin"));
}

TEST(InstalledAgents, FindsExecutablesAndLinksToThemNamedLikeTheAgents) {
  TempHome home;
  const auto local = home.path() / ".local/bin";
  const auto npm = home.path() / ".npm-global/bin";
  const auto elsewhere = home.path() / "elsewhere";
  EXPECT_THAT(installedAgentTools({local, npm}), IsEmpty()) << "missing folders hold nothing";

  writeProgram(local / "codex", false);  // not executable: not installed
  writeProgram(elsewhere / "claude-2.1", true);
  fs::create_directories(npm);
  fs::create_symlink(elsewhere / "claude-2.1", npm / "claude");
  fs::create_directories(npm / "codex");  // a folder named like a program is no program
  EXPECT_THAT(installedAgentTools({local, npm}), ElementsAre("Claude"));

  writeProgram(local / "codex", true);
  fs::create_symlink(elsewhere / "missing", local / "claude");  // a dangling link is skipped, the other one found
  EXPECT_THAT(installedAgentTools({local, npm}), ElementsAre("Claude", "Codex"));
}

}  // namespace
}  // namespace deskwave::testing
