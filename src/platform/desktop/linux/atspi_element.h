#pragma once

#include <atspi/atspi.h>

#include <memory>

#include "platform/desktop/accessibility.h"

namespace deskwave::atspi {

// One call may wait this long for its answer before it counts as failed.
constexpr int kMethodTimeoutMs = 300;

// An element of the Linux backend: owns one reference to an accessible object.
class AtspiElement final : public UiElementHandle {
 public:
  explicit AtspiElement(AtspiAccessible* object) : object(object) {}
  ~AtspiElement() override { g_object_unref(object); }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;
  AtspiAccessible* const object;
};

// The accessible object of one of the backend's elements; null for others.
inline AtspiAccessible* objectOf(const UiElement& element) {
  const auto* e = dynamic_cast<const AtspiElement*>(element.get());
  return e ? e->object : nullptr;
}

}  // namespace deskwave::atspi
