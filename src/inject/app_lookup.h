#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.h"

namespace deskwave {

// Cursor's application id, as its builds name it.
inline constexpr std::string_view kCursorAppId = "com.todesktop.230313mzl4w4u92";

// The first running application that is Cursor, in the system's order, helpers
// included: its application id, or its name, desktop-entry id or file name
// being "cursor" in any letter case.
std::optional<RunningApplication> findCursor(const std::vector<RunningApplication>& apps);

// The regular application best matching a name the user gave ("claude",
// "Codex"): in four passes, the first hit wins — name equal, file name equal,
// app id containing it, name containing it. Letter
// case and surrounding white space are ignored; an empty name matches nothing.
std::optional<RunningApplication> runningApp(const std::vector<RunningApplication>& apps, std::string_view name);

}  // namespace deskwave
