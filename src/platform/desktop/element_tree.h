#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/element_states.h"
#include "platform/desktop/geometry.h"

namespace deskwave {

enum class Role;

// What a batch read asks of one element of an `ElementTree`.
struct ElementQuery {
  std::size_t node = 0;
  bool value = false;
  bool title = false;
  bool description = false;
  bool settable = false;
  bool extents = false;  // position and size
};

// What a batch read gives for one element; each part absent when it was not
// asked for or could not be read, as with the single reads of `Accessibility`.
struct ElementFacts {
  std::optional<std::string> value;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> settable;
  std::optional<ScreenPoint> position;
  std::optional<ScreenSize> size;
};

// An element's subtree read in a few round trips: its shape (every element's
// role and children) at once, the other facts in batches on request. It holds
// what the desktop said when it was read; it is not kept up to date.
class ElementTree {
 public:
  struct Node {
    std::optional<Role> role;  // absent when it could not be read
    // Read with the shape, as they decide what is shown: the children of an
    // element below the root that is not shown (isShownState) are not read.
    // Absent when they cannot be read.
    std::optional<ElementStates> states;
    std::vector<std::size_t> children;  // indices into nodes(), in order
  };

  virtual ~ElementTree() = default;

  // Node 0 is the root.
  virtual const std::vector<Node>& nodes() const = 0;
  // The facts asked for, one answer per query in the same order, read
  // together rather than one after another.
  virtual std::vector<ElementFacts> read(const std::vector<ElementQuery>& queries) = 0;
};

}  // namespace deskwave
