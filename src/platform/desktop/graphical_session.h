#pragma once

namespace deskwave {

// True when this process's environment names a graphical session that windows
// can be shown on (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set and not empty).
bool graphicalSessionReachable();

}  // namespace deskwave
