#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/accessibility.h"

namespace deskwave {

// Finding, in another application's windows, where the user types a chat
// message and the button that sends it. The searches only read the desktop, so
// they may run on any thread; each looks only at what a person can see.

// Elements a composer search looks at, at most, over all windows.
inline constexpr std::size_t kComposerBudget = 6000;
// The deepest level it walks; a window is level 0.
inline constexpr int kComposerMaxDepth = 60;

// What a composer search found.
struct ComposerSearch {
  UiElement composer;  // null when none was found
  UiElement window;    // the window that holds it
  bool onBus = false;  // the application was found on the accessibility bus
  // Whether its windows showed what they hold: any element inside a window,
  // or for a web application (isWebToolkit) a web page with elements. An
  // application whose accessibility is off shows only its windows' frames (a
  // web application its own interface around the page).
  bool windowContents = false;
  std::size_t looked = 0;  // the elements looked at
  std::string toolkit;     // what the application says it is built with (Accessibility::toolkitName)
};

// Whether an application of this toolkit (Accessibility::toolkitName) shows web
// pages: Chromium and the Electron applications built on it.
bool isWebToolkit(const std::string& toolkit);

// Where an element is; absent parts were not known.
struct Frame {
  std::optional<ScreenPoint> position;
  std::optional<ScreenSize> size;
};

// Whether a person can see an element with these states and this frame in a
// window with that frame: it is not hidden (isShownState) and, when both
// frames are known and the element has an area, it lies at least partly inside
// the window. Unknown states or frames do not hide an element.
bool isOnScreen(const std::optional<ElementStates>& states, const Frame& element, const Frame& window);

// The chat composer of the application `pid`: among the shown text inputs
// (isTextInput), the last in walk order that is editable and multi-line, else
// the last text area, else the last other input. Each window is walked from its
// last element backwards (children last to first, an element after its
// children), so the composer at the bottom of a long conversation is met
// first and the walk ends there; the contents of hidden elements are skipped.
ComposerSearch findComposer(Accessibility& desktop, std::int32_t pid);

// The button that sends what `composer` holds: of the shown buttons of
// `window` whose middle is level with the composer's (within 60 points) and no
// more than 40 points left of its right end, and which are smaller than 120
// points each way, the one nearest that end. Null when there is none.
UiElement findSendButton(Accessibility& desktop, const UiElement& window, const UiElement& composer);

}  // namespace deskwave
