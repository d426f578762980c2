#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace deskwave {

// The folders where command-line agents are installed: every folder of
// `pathVariable` (colon-separated, as $PATH), then the usual per-user places
// that a login shell may not have on its path (~/.local/bin, ~/.npm-global/bin,
// ~/.bun/bin, ~/.claude/local, ~/.volta/bin).
std::vector<std::filesystem::path> agentSearchFolders(const std::filesystem::path& home,
                                                      const std::string& pathVariable);

// The tool names of the modules whose terminal program is installed: an
// executable file (or a link to one) named like the program in one of
// `folders`. In module order, each once.
std::vector<std::string> installedAgentTools(const std::vector<std::filesystem::path>& folders);

// The same in this program's $PATH and the per-user places under `home`.
std::vector<std::string> installedAgentToolsHere(const std::filesystem::path& home);

}  // namespace deskwave
