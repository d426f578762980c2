#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/tree_changes.h"

namespace deskwave::testing {

// A tree watcher told by the test when the tree changed: anywhere (change())
// or in named folders only (changeFolders()).
class FakeTreeChanges final : public TreeChanges {
 public:
  std::uint64_t generation() override {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  std::pair<std::uint64_t, FolderChanges> changesSince(std::uint64_t since) override {
    std::lock_guard lock(mutex_);
    FolderChanges changes;
    if (since == generation_) {
      changes.kind = FolderChanges::Kind::none;
    } else if (since != 0 && since >= everythingAt_) {
      changes.kind = FolderChanges::Kind::folders;
      for (const auto& [folder, at] : folders_)
        if (at > since) changes.folders.push_back(folder);
    }
    return {generation_, std::move(changes)};
  }
  void change() {
    std::lock_guard lock(mutex_);
    everythingAt_ = ++generation_;
  }
  void changeFolders(const std::vector<std::filesystem::path>& folders) {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (const auto& folder : folders) folders_[folder] = generation_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 1;
  std::uint64_t everythingAt_ = 1;
  std::map<std::filesystem::path, std::uint64_t> folders_;
};

}  // namespace deskwave::testing
