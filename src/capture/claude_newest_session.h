#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/tree_changes.h"
#include "platform/runtime/clock.h"

namespace deskwave {

// Keeps Claude Code's newest session file (as newestClaudeSession finds it)
// by project folder, so that after a change in some folders only those are
// listed again. Callable from any thread.
class ClaudeNewestSession {
 public:
  explicit ClaudeNewestSession(std::filesystem::path projectsRoot) : root_(std::move(projectsRoot)) {}

  // The newest session once `changes` are taken in: every folder listed
  // again for a change of everything, else only the folders named.
  std::optional<std::filesystem::path> after(const FolderChanges& changes);

 private:
  struct Folder {
    std::string folder;                           // as forEachClaudeSession spells it
    std::optional<std::filesystem::path> newest;  // its newest session; nullopt: none
    WallTime modified = WallTime::min();
  };
  // Lists one project's folder; nullopt for any other folder.
  std::optional<Folder> list(const std::filesystem::path& folder) const;

  const std::filesystem::path root_;
  std::mutex mutex_;             // below
  std::vector<Folder> folders_;  // in the order the projects were last listed
};

}  // namespace deskwave
