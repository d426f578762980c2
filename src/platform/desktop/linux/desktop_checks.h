#pragma once

// Checks of what typing into and reading other applications needs on this
// desktop, for `deskwave doctor`. Each answers within a few seconds and never
// throws.

#include <optional>
#include <string>

namespace deskwave {

enum class DisplayServer {
  x11,          // DISPLAY only
  xwayland,     // WAYLAND_DISPLAY and DISPLAY: X11 applications through XWayland
  waylandOnly,  // WAYLAND_DISPLAY without DISPLAY
  none,
};

struct DisplayCheck {
  DisplayServer server = DisplayServer::none;
  std::string display;         // $DISPLAY
  std::string waylandDisplay;  // $WAYLAND_DISPLAY
  // Why the X display named by DISPLAY cannot be opened; nullopt when it can
  // (or when there is none to open).
  std::optional<std::string> xProblem;
};

// The display server of this session, from the environment, and whether its X
// display answers.
DisplayCheck checkDisplay();

// Why keystrokes cannot be synthesized on the X display (none, or no XTEST
// extension); nullopt when they can.
std::optional<std::string> xtestProblem();

// Why the accessibility bus does not answer; nullopt when it does.
std::optional<std::string> accessibilityBusProblem();

// GNOME's accessibility switch (org.gnome.desktop.interface
// toolkit-accessibility); nullopt when that setting is not installed here.
std::optional<bool> gnomeToolkitAccessibility();

// The accessibility bus's own switch (org.a11y.Status IsEnabled on the session
// bus), which GTK, Qt and Chromium applications follow; nullopt when the
// session bus or the accessibility bus does not answer.
std::optional<bool> accessibilityStatusEnabled();

// Whether this environment turns Qt applications' accessibility on
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON or QT_ACCESSIBILITY set to 1).
bool qtAccessibilityForcedByEnvironment();

// Whether Chromium and Electron applications (Cursor) started from this
// environment join the accessibility bus whatever the desktop's switches say:
// it sets ACCESSIBILITY_ENABLED=1 (or GNOME_ACCESSIBILITY=1). The
// --force-renderer-accessibility flag alone does not count: without one of
// these or the bus's IsEnabled, Chromium never joins the bus.
bool chromiumAccessibilityForcedByEnvironment();

}  // namespace deskwave
