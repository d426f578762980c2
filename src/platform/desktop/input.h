#pragma once

#include <cstdint>
#include <optional>

#include "platform/desktop/geometry.h"

namespace deskwave {

// The keys the program types.
enum class Key { A, V, Return, Escape };

// Synthesized keyboard and mouse input to the front application.
class Input {
 public:
  virtual ~Input() = default;

  // One keystroke (down, then up), with Control held around it when
  // `primaryModifier` is set and Shift when `shift` is (Control+Shift+V is the
  // paste shortcut of most terminal emulators).
  virtual void postKey(Key key, bool primaryModifier, bool shift = false) = 0;
  // The process whose window receives synthesized keystrokes now; absent when
  // the desktop cannot tell.
  virtual std::optional<std::int32_t> keyboardFocusPid() { return std::nullopt; }
  // One left click at a screen point.
  virtual void clickAt(ScreenPoint point) = 0;
};

}  // namespace deskwave
