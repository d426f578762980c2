#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/files/tree_changes.h"

namespace deskwave {

// Watches a folder and all its non-hidden sub-folders with inotify. Sub-folders
// are watched as they appear (their contents count as changed); a root that
// does not exist yet is waited for through its nearest existing parent; a root
// that is removed or moved away is waited for again. The events are read
// without blocking when the generation is asked for: no thread of its own.
//
// Where inotify is unavailable or the system's watch limit is reached, the tree
// falls back to reporting a change on every call (its readers walk it as
// before), said once through `log`. Changes are kept by folder: a file
// written, added or removed changes its folder; a folder added, removed or
// moved, lost events or a tree set up again change everything. Symbolic links to folders below the root
// are not followed.
class InotifyTreeWatcher final : public TreeChanges {
 public:
  using Log = std::function<void(const std::string&)>;
  // `watchLimit` caps the folders watched below what the system allows.
  explicit InotifyTreeWatcher(std::filesystem::path root, Log log = {}, std::size_t watchLimit = SIZE_MAX);
  ~InotifyTreeWatcher() override;
  InotifyTreeWatcher(const InotifyTreeWatcher&) = delete;
  InotifyTreeWatcher& operator=(const InotifyTreeWatcher&) = delete;

  std::uint64_t generation() override;
  std::pair<std::uint64_t, FolderChanges> changesSince(std::uint64_t since) override;
  // False once the tree has fallen back to reporting every call as a change.
  bool watching() const;

 private:
  struct Watch {
    std::filesystem::path folder;
    bool ancestor = false;  // a parent of the root, watched for the path towards it
    std::string next;       // for an ancestor: the name of the next folder towards the root
  };
  // With mutex_ held; each returns a line to log (empty: none).
  std::string arm();
  std::string rebuild();
  std::string addTree(const std::filesystem::path& folder);
  std::string drain();
  std::string fallBack(const std::string& why);
  void forgetBelow(const std::filesystem::path& folder);

  const std::filesystem::path root_;
  const Log log_;
  const std::size_t watchLimit_;
  mutable std::mutex mutex_;  // everything below
  int fd_ = -1;
  bool fallback_ = false;
  std::uint64_t generation_ = 1;
  std::unordered_map<int, Watch> watches_;
  // The last generation at which anything at all may have changed, and for
  // each folder changed after it, the generation of its last change.
  std::uint64_t everythingAt_ = 1;
  std::unordered_map<std::string, std::uint64_t> folderChanged_;
};

// The watchers of the program, one per root, shared by every reader of that
// tree. Callable from any thread.
class TreeWatchers {
 public:
  explicit TreeWatchers(InotifyTreeWatcher::Log log = {}) : log_(std::move(log)) {}
  std::shared_ptr<TreeChanges> watch(const std::filesystem::path& root);

 private:
  InotifyTreeWatcher::Log log_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<InotifyTreeWatcher>> trees_;
};

}  // namespace deskwave
