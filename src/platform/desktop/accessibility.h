#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/element_states.h"
#include "platform/desktop/element_tree.h"
#include "platform/desktop/geometry.h"

namespace deskwave {

// One element of another application's user interface (a window, a text
// field, a button …). Backends derive their own handle type; callers only pass
// it back.
class UiElementHandle {
 public:
  virtual ~UiElementHandle() = default;
};
using UiElement = std::shared_ptr<UiElementHandle>;

// What an element is. Each backend maps its own roles onto these.
enum class Role {
  application,
  window,
  textArea,   // multi-line editable text
  textField,  // single-line editable text
  comboBox,
  searchField,
  button,
  group,
  staticText,
  text,
  heading,
  link,
  cell,
  scrollArea,
  list,
  image,
  webArea,  // a document or web page
  unknown,
};

// The role's name, for logs and test messages ("textArea").
std::string_view roleName(Role role);
std::ostream& operator<<(std::ostream& out, Role role);

// Whether the user can type into an element of this role.
bool isEditableRole(Role role);

// The texts an element may carry.
enum class TextAttribute {
  value,        // what it holds or shows
  title,        // its name or label
  description,  // its longer description
  placeholder,  // the hint an empty field shows
};

// Whether the user types into an element with this role and these states: a
// focusable element in the editable state, whatever its role (rich-text
// composers are sections or paragraphs), or, where the states cannot be read,
// an element of an editable role that does not say its value is fixed.
bool isTextInput(Role role, const std::optional<ElementStates>& states);

// The elements related to an element.
enum class Relation {
  windows,                    // an application's windows
  children,                   // its children
  childrenInNavigationOrder,  // its children in the order keyboard navigation visits them
  contents,                   // elements it presents apart from its children
};

// Reading and acting on other applications' user interfaces. No call throws
// or fails loudly: a failed read yields an absent value, a failed action does
// nothing. Calls may come from the main thread and from the reply readers'
// background queue at the same time.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may control other applications.
  virtual bool isTrusted() = 0;
  // Asks the system to show its permission prompt; the answer comes later.
  virtual void promptForTrust() = 0;

  // The root element of the application with this process id.
  virtual UiElement applicationElement(std::int32_t pid) = 0;
  // Absent on failure.
  virtual std::optional<Role> role(const UiElement& element) = 0;
  // Absent on failure or when the element has no such text.
  virtual std::optional<std::string> text(const UiElement& element, TextAttribute attribute) = 0;
  // Empty on failure.
  virtual std::vector<UiElement> related(const UiElement& element, Relation relation) = 0;
  // Where the element is and how large, in screen points.
  virtual std::optional<ScreenPoint> position(const UiElement& element) = 0;
  virtual std::optional<ScreenSize> size(const UiElement& element) = 0;
  // Whether the element's value can be set; absent when the question itself fails.
  virtual std::optional<bool> isValueSettable(const UiElement& element) = 0;
  // The element's states; absent when they cannot be read. A desktop without
  // states of its own gives what the role and `isValueSettable` say: editable
  // and focusable for an editable role whose value is not fixed, multi-line
  // for a text area, visible and showing.
  virtual std::optional<ElementStates> states(const UiElement& element);
  // Gives the element keyboard focus; the result is not reported.
  virtual void focus(const UiElement& element) = 0;
  // Asks an application to build its whole accessibility tree, which some
  // (Electron, Chromium) build only when asked; the result is not reported.
  virtual void exposeTree(const UiElement& application) = 0;
  // The name of the toolkit an application's interface is built with, as it
  // says ("Chromium", "GTK", "Qt"); empty when it does not say.
  virtual std::string toolkitName(const UiElement& application) {
    (void)application;
    return {};
  }
  // Performs the element's press action.
  virtual void press(const UiElement& element) = 0;
  virtual bool sameElement(const UiElement& a, const UiElement& b) = 0;

  // The subtree of `root`, down to `maxDepth` levels below it, read in a few
  // round trips instead of one call per attribute per element. Null when this
  // desktop cannot read a tree that way, when the subtree has more than
  // `maxElements` elements or when a part of it cannot be read: the caller
  // then reads element by element with the calls above.
  virtual std::unique_ptr<ElementTree> readTree(const UiElement& root, int maxDepth, std::size_t maxElements) {
    (void)root;
    (void)maxDepth;
    (void)maxElements;
    return nullptr;
  }
};

}  // namespace deskwave
