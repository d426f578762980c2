#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace deskwave {

// What changed in a tree since a given generation: nothing, the contents of
// some folders (files written, added or removed directly in them), or
// anything at all (the tree was set up again, events were lost, or it cannot
// be watched).
struct FolderChanges {
  enum class Kind : std::uint8_t { none, folders, everything };
  Kind kind = Kind::everything;
  std::vector<std::filesystem::path> folders;  // with Kind::folders
};

// Tells whether anything changed below one folder: a number that grows with
// every change seen there (a file created, written, closed after writing,
// touched, moved or deleted; a folder added or removed). A tree that cannot be
// watched gives a new number on every call, so that its readers walk it as
// before. Callable from any thread.
class TreeChanges {
 public:
  virtual ~TreeChanges() = default;
  // Never 0.
  virtual std::uint64_t generation() = 0;
  // The generation now and what changed after `since` (0: never asked, so
  // everything). A tree that cannot tell folders apart says everything.
  virtual std::pair<std::uint64_t, FolderChanges> changesSince(std::uint64_t since) {
    const auto now = generation();
    FolderChanges changes;
    if (since != 0 && since == now) changes.kind = FolderChanges::Kind::none;
    return {now, std::move(changes)};
  }
};

// One reader's view of a tree it shares with others: whether the tree changed
// since this reader last asked. Without a tree every call says changed.
// Callable from any thread; takes no lock of its own.
class TreeChangeCursor {
 public:
  explicit TreeChangeCursor(std::shared_ptr<TreeChanges> tree = nullptr) : tree_(std::move(tree)) {}

  // True on the first call and whenever the tree changed since the previous
  // call. Ask before reading the tree: a change made while it is read shows
  // at the next call.
  bool changed() {
    if (!tree_) return true;
    const auto now = tree_->generation();
    return seen_.exchange(now) != now;
  }
  // What changed since this reader last asked, by folder where the tree can
  // tell; the first call says everything. Ask before reading the tree.
  FolderChanges changes() {
    if (!tree_) return {};
    auto [now, changes] = tree_->changesSince(seen_.load());
    seen_.store(now);
    return std::move(changes);
  }
  // The next call to changed() or changes() says changed.
  void forget() { seen_.store(0); }

 private:
  std::shared_ptr<TreeChanges> tree_;
  std::atomic<std::uint64_t> seen_{0};
};

}  // namespace deskwave
