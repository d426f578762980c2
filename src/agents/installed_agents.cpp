#include "agents/installed_agents.h"

#include <unistd.h>

#include <cstdlib>

#include "agents/registry.h"

namespace deskwave {

std::vector<std::filesystem::path> agentSearchFolders(const std::filesystem::path& home,
                                                      const std::string& pathVariable) {
  std::vector<std::filesystem::path> folders;
  std::size_t start = 0;
  while (start <= pathVariable.size()) {
    const auto end = std::min(pathVariable.find(':', start), pathVariable.size());
    if (end > start) folders.emplace_back(pathVariable.substr(start, end - start));
    start = end + 1;
  }
  for (const char* place : {".local/bin", ".npm-global/bin", ".bun/bin", ".claude/local", ".volta/bin"})
    folders.push_back(home / place);
  return folders;
}

namespace {

bool isExecutableFile(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> installedAgentTools(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> found;
  for (const auto& module : agentModules()) {
    if (!module.program) continue;
    bool installed = false;
    for (const auto& folder : folders) {
      for (const auto& name : module.program->executables) installed = installed || isExecutableFile(folder / name);
      if (installed) break;
    }
    if (installed) found.push_back(module.toolName);
  }
  return found;
}

std::vector<std::string> installedAgentToolsHere(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  return installedAgentTools(agentSearchFolders(home, path ? path : ""));
}

}  // namespace deskwave
