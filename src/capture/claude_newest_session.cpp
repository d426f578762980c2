/*
 * Finds the most recently modified Claude session file across the project folders under the root,
 * keeping a cache of each folder's newest file and its time. A change to everything rescans every
 * visible project directory; otherwise only the reported folders are listed again, and their cache
 * entries are replaced, added or dropped. after returns the newest cached entry, under the mutex.
 */
#include "capture/claude_newest_session.h"

#include <algorithm>

#include "capture/transcript_claude_monitor.h"
#include "platform/files/file_info.h"

namespace deskwave {

namespace fs = std::filesystem;

std::optional<ClaudeNewestSession::Folder> ClaudeNewestSession::list(const fs::path& folder) const {
  Folder listed;
  // The first file of the newest time, in the order listed, as a walk of every folder finds it.
  const auto spelled = forEachClaudeSessionIn(root_, folder, [&](const fs::path& file) {
    // A file whose time cannot be read counts as the earliest, so it is chosen only when it is
    // listed first and no strictly newer file follows.
    const auto modified = modificationTime(file).value_or(WallTime::min());
    if (!listed.newest || modified > listed.modified) {
      listed.newest = file;
      listed.modified = modified;
    }
  });
  // A folder the walk does not accept as a project's gives nothing; the cache key is the form the
  // walk returns, not the path as reported.
  if (!spelled) return std::nullopt;
  listed.folder = spelled->native();
  return listed;
}

std::optional<fs::path> ClaudeNewestSession::after(const FolderChanges& changes) {
  std::lock_guard lock(mutex_);
  if (changes.kind == FolderChanges::Kind::everything) {
    folders_.clear();
    if (const auto projects = listVisibleEntries(root_)) {
      for (const auto& project : *projects) {
        if (!project.isDirectory) continue;
        if (auto folder = list(project.path); folder && folder->newest) folders_.push_back(std::move(*folder));
      }
    }
  } else {
    for (const auto& changed : changes.folders) {
      auto folder = list(changed);
      if (!folder) continue;  // not a project's folder
      const auto known =
          std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.folder == folder->folder; });
      if (!folder->newest) {
        if (known != folders_.end()) folders_.erase(known);
      } else if (known != folders_.end()) {
        *known = std::move(*folder);
      } else {
        folders_.push_back(std::move(*folder));
      }
    }
  }
  const Folder* best = nullptr;
  // Strict comparison: on equal times the entry earlier in the cache wins, and an empty cache
  // gives nullopt.
  for (const auto& folder : folders_)
    if (!best || folder.modified > best->modified) best = &folder;
  return best ? best->newest : std::nullopt;
}

}  // namespace deskwave
