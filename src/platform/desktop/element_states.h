#pragma once

namespace deskwave {

// What an element's states say, as far as the program uses them.
struct ElementStates {
  bool editable = false;   // the user can change the text it holds
  bool focusable = false;  // it can take keyboard focus
  bool multiLine = false;  // its text may run over several lines
  bool visible = true;     // not hidden (it may still be out of view)
  bool showing = true;     // visible, with every ancestor, and in view
  bool operator==(const ElementStates&) const = default;
};

// Whether an element with these states can be seen at all: hidden ones are
// neither visible nor showing (a toolkit that sets only one of the two is
// believed).
inline bool isShownState(const ElementStates& states) { return states.visible || states.showing; }

}  // namespace deskwave
