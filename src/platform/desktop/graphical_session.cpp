/*
 * Reports whether any of three environment variables names a display, treating an empty value as
 * unset.
 */
#include "platform/desktop/graphical_session.h"

#include <cstdlib>
#include <initializer_list>

namespace deskwave {

bool graphicalSessionReachable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace deskwave
