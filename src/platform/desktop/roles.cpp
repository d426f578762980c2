#include "platform/desktop/accessibility.h"

namespace deskwave {

std::string_view roleName(Role role) {
  switch (role) {
    case Role::application:
      return "application";
    case Role::window:
      return "window";
    case Role::textArea:
      return "textArea";
    case Role::textField:
      return "textField";
    case Role::comboBox:
      return "comboBox";
    case Role::searchField:
      return "searchField";
    case Role::button:
      return "button";
    case Role::group:
      return "group";
    case Role::staticText:
      return "staticText";
    case Role::text:
      return "text";
    case Role::heading:
      return "heading";
    case Role::link:
      return "link";
    case Role::cell:
      return "cell";
    case Role::scrollArea:
      return "scrollArea";
    case Role::list:
      return "list";
    case Role::image:
      return "image";
    case Role::webArea:
      return "webArea";
    case Role::unknown:
      return "unknown";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, Role role) { return out << roleName(role); }

bool isEditableRole(Role role) {
  return role == Role::textField || role == Role::textArea || role == Role::comboBox || role == Role::searchField;
}

bool isTextInput(Role role, const std::optional<ElementStates>& states) {
  if (states) return states->editable && states->focusable;
  return isEditableRole(role);
}

std::optional<ElementStates> Accessibility::states(const UiElement& element) {
  const auto r = role(element);
  if (!r) return std::nullopt;
  ElementStates out;
  out.editable = out.focusable = isEditableRole(*r) && isValueSettable(element) != false;
  out.multiLine = *r == Role::textArea;
  return out;
}

}  // namespace deskwave
