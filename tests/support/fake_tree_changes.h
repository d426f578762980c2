#pragma once

#include <atomic>
#include <cstdint>

#include "platform/files/tree_changes.h"

namespace deskwave::testing {

// A tree watcher told by the test when the tree changed.
class FakeTreeChanges final : public TreeChanges {
 public:
  std::uint64_t generation() override { return generation_.load(); }
  void change() { ++generation_; }

 private:
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace deskwave::testing
