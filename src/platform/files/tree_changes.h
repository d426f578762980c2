#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace deskwave {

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
  // The next call to changed() says changed.
  void forget() { seen_.store(0); }

 private:
  std::shared_ptr<TreeChanges> tree_;
  std::atomic<std::uint64_t> seen_{0};
};

}  // namespace deskwave
