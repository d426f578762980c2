#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/accessibility.h"

// Accessibility of other applications through AT-SPI 2, the desktop's
// accessibility bus, in the desktop layer's words (`Role`, `TextAttribute`,
// `Relation`). Every failure yields an absent value; every call is bounded by
// a short method time-out, so an application that hangs cannot hang a caller.
// Calls are serialised and only they dispatch the library's bus connections
// (see atspi_bus_call.h): libatspi is process-wide and not made for concurrent use.
namespace deskwave::atspi {

// Connects to the accessibility bus; the reason when it does not answer.
std::optional<std::string> connect();

UiElement applicationElement(std::int32_t pid);
std::optional<Role> role(const UiElement& element);
std::optional<std::string> text(const UiElement& element, TextAttribute attribute);
std::vector<UiElement> related(const UiElement& element, Relation relation);
std::optional<ScreenPoint> position(const UiElement& element);
std::optional<ScreenSize> size(const UiElement& element);
std::optional<bool> isValueSettable(const UiElement& element);
std::optional<ElementStates> states(const UiElement& element);
// The toolkit the application says it is built with; empty when it does not say.
std::string toolkitName(const UiElement& application);
void focus(const UiElement& element);
// Asks the application and each of its windows for their attributes, as a
// screen reader does. GTK and Qt show their whole tree anyway; Chromium and
// Electron, on the bus but showing only their window frame, build their web
// pages' trees in answer (within about 2 s for a page of thousands of elements).
void exposeTree(const UiElement& application);
void press(const UiElement& element);
bool sameElement(const UiElement& a, const UiElement& b);
// The subtree of `root` read with the application's own connection: each
// level's roles, interfaces and children asked for together, then the facts
// asked of the tree in batches (see ElementTree); every call keeps the method
// time-out. Null when the subtree is larger than `maxElements`, holds
// elements of another application or a level cannot be read.
std::unique_ptr<ElementTree> readTree(const UiElement& root, int maxDepth, std::size_t maxElements);
// The name the accessibility bus gives the application with this process id.
std::optional<std::string> applicationName(std::int32_t pid);

// Whether an action of this name presses a button: "click" (GTK), "Press"
// (Qt), "press" or "activate", in any letter case.
bool isPressAction(std::string_view name);

// The desktop layer's role for an AT-SPI role; `multiLine` tells text areas
// from text fields.
Role roleFor(int atspiRole, bool multiLine);

// The program's states from an AT-SPI state set's bits (bit n: state n).
ElementStates statesFromBits(std::uint64_t bits);

}  // namespace deskwave::atspi
