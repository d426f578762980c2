/*
 * Implements the AT-SPI backend by turning each request into libatspi calls and their answers into
 * the desktop layer's roles, texts, states and extents. Calls on an element resolve it with
 * objectOf and give an empty answer for a null one. Each call that reaches the bus holds a BusCall
 * for the span of its requests. The helpers in the anonymous namespace do the GLib cleanup: each
 * GError, string, interface and hash table they receive is freed or unreferenced before they
 * return. connect starts the library, sets the time-out that later requests keep, and probes the
 * bus once.
 */
#include "platform/desktop/linux/atspi_accessibility.h"

#include <atspi/atspi.h>

#include "platform/desktop/linux/atspi_bus_call.h"
#include "platform/desktop/linux/atspi_element.h"
#include "platform/text/text.h"

namespace deskwave::atspi {
namespace {

// A null object yields a null handle rather than a wrapper around nothing, so `if (auto e =
// wrap(...))` in childrenOf drops it and applicationElement returns null for an unknown pid.
UiElement wrap(AtspiAccessible* object) {
  if (!object) return nullptr;
  return std::make_shared<AtspiElement>(object);
}

// Takes a string libatspi allocated; absent on error.
std::optional<std::string> take(gchar* text, GError* error) {
  // The string is freed on error too, so callers can pass a libatspi result and its error straight
  // in without cleaning up themselves.
  if (error) {
    g_error_free(error);
    g_free(text);
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

// Reads the whole state set to test one state; `readable` tells a set that cannot be read from a
// set without the state, since both return false.
bool hasState(AtspiAccessible* object, AtspiStateType state, bool* readable = nullptr) {
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (readable) *readable = set != nullptr;
  if (!set) return false;
  const bool found = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return found;
}

std::optional<Role> roleOf(AtspiAccessible* object) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  // Only text roles depend on the multi-line state: ask the bus for it only then.
  const Role singleLine = roleFor(role, false);
  // Example: an entry with the multi-line state gets textField from roleFor, the second request
  // finds the state, and the result is textArea.
  if (singleLine == Role::textField && hasState(object, ATSPI_STATE_MULTI_LINE)) return Role::textArea;
  return singleLine;
}

// The whole text of an element with the text interface, without the
// placeholders that stand for embedded objects.
std::optional<std::string> textOf(AtspiAccessible* object) {
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (!text) return std::nullopt;
  GError* error = nullptr;
  auto out = take(atspi_text_get_text(text, 0, -1, &error), error);  // -1: to the end
  g_object_unref(text);
  if (!out) return std::nullopt;
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC
  // Each embedded object shows as one U+FFFC; searching again from `at` after the erase also
  // catches adjacent ones, so "a", two U+FFFC, "b" becomes "ab".
  for (auto at = out->find(kObjectReplacement); at != std::string::npos; at = out->find(kObjectReplacement, at))
    out->erase(at, kObjectReplacement.size());
  return out;
}

std::optional<std::string> placeholderOf(AtspiAccessible* object) {
  GError* error = nullptr;
  // The hint is the value of the object attribute keyed placeholder-text, absent when the toolkit
  // does not set that key.
  GHashTable* attributes = atspi_accessible_get_attributes(object, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!attributes) return std::nullopt;
  std::optional<std::string> out;
  if (const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text"))) out = value;
  g_hash_table_unref(attributes);
  return out;
}

std::optional<AtspiRect> extentsOf(AtspiAccessible* object) {
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (!component) return std::nullopt;
  GError* error = nullptr;
  // Asked in screen coordinates rather than window-relative ones.
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  if (error) {
    g_error_free(error);
    g_free(rect);
    return std::nullopt;
  }
  if (!rect) return std::nullopt;
  const AtspiRect out = *rect;
  g_free(rect);
  if (out.width < 0 || out.height < 0) return std::nullopt;  // "no extents" in some toolkits
  return out;
}

// Reads the child count, then each child by index. A failed count gives no children. A child whose
// read fails, or that is null, is skipped, so the result may be shorter than the count and its
// indices need not match the element's own child indices.
std::vector<UiElement> childrenOf(AtspiAccessible* object) {
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (error) {
    g_error_free(error);
    return {};
  }
  std::vector<UiElement> children;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    if (error) {
      g_error_free(error);
      // Cleared so the next child's request gets an unset error slot.
      error = nullptr;
      continue;
    }
    if (auto e = wrap(child)) children.push_back(std::move(e));
  }
  return children;
}

// Walks the desktop's children, the applications on the bus, and returns the first whose process
// id equals `pid`. The caller owns the returned reference and must release it; every other
// application is unreferenced as it is passed. Null when none matches or the desktop cannot be
// read.
AtspiAccessible* findApplication(std::int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* found = nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, &error);
  if (error) g_error_free(error);
  for (gint i = 0; i < count && !found; ++i) {
    error = nullptr;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (error) {
      g_error_free(error);
      continue;
    }
    if (!app) continue;
    const guint appPid = atspi_accessible_get_process_id(app, &error);
    // A process id that cannot be read counts as no match.
    if (!error && static_cast<std::int32_t>(appPid) == pid) found = app;
    else g_object_unref(app);
    if (error) g_error_free(error);
  }
  g_object_unref(desktop);
  return found;
}

// The name of action `i`: the toolkit's own, untranslated one, else the one
// shown to the user.
std::string actionName(AtspiAction* action, gint i) {
  GError* error = nullptr;
  auto name = take(atspi_action_get_action_name(action, i, &error), error);
  if (name && !name->empty()) return *name;
  // take has already freed the first error, so the slot is cleared before the second request.
  error = nullptr;
  return take(atspi_action_get_localized_name(action, i, &error), error).value_or("");
}

}  // namespace

// Example: Qt's "Press" lowercases to "press" and matches, while "Activate Link" does not, because
// only whole names count.
bool isPressAction(std::string_view name) {
  const std::string lower = lowercasedAscii(name);
  // GTK says "click", Qt "Press", others "press" or "activate".
  return lower == "click" || lower == "press" || lower == "activate";
}

// Several AT-SPI roles fold into one: list items and all container roles become group, frames and
// dialogs become window, and any role not listed becomes unknown. Only the text roles read
// `multiLine`.
Role roleFor(int atspiRole, bool multiLine) {
  switch (static_cast<AtspiRole>(atspiRole)) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_TERMINAL:
      return multiLine ? Role::textArea : Role::textField;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return Role::button;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_CAPTION:
      return Role::staticText;
    case ATSPI_ROLE_HEADING:
      return Role::heading;
    case ATSPI_ROLE_LINK:
      return Role::link;
    case ATSPI_ROLE_TABLE_CELL:
      return Role::cell;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_GROUPING:
      return Role::group;
    case ATSPI_ROLE_COMBO_BOX:
      return Role::comboBox;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return Role::window;
    case ATSPI_ROLE_APPLICATION:
      return Role::application;
    case ATSPI_ROLE_SCROLL_PANE:
      return Role::scrollArea;
    case ATSPI_ROLE_LIST:
      return Role::list;
    case ATSPI_ROLE_LIST_ITEM:
      return Role::group;
    case ATSPI_ROLE_IMAGE:
      return Role::image;
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
      return Role::webArea;
    default:
      return Role::unknown;
  }
}

std::optional<std::string> connect() {
  BusCall call;
  if (!call.start()) return "the accessibility library could not start";
  // Sets both the method time-out and the start-up time-out to this bound, so later requests to a
  // hung application are cut off.
  atspi_set_timeout(kMethodTimeoutMs, kMethodTimeoutMs);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return "the accessibility bus does not answer";
  GError* error = nullptr;
  // One child-count request shows whether the bus answers; the count itself is not used.
  atspi_accessible_get_child_count(desktop, &error);
  g_object_unref(desktop);
  if (error) {
    std::string reason = std::string("the accessibility bus does not answer: ") + error->message;
    g_error_free(error);
    return reason;
  }
  return std::nullopt;
}

UiElement applicationElement(std::int32_t pid) {
  BusCall call;
  if (!call.start()) return nullptr;
  // Dispatches what is queued on the library's connections before the search, since nothing else
  // dispatches them between calls.
  call.dispatchQueued();
  return wrap(findApplication(pid));
}

std::optional<std::string> applicationName(std::int32_t pid) {
  BusCall call;
  if (!call.start()) return std::nullopt;
  AtspiAccessible* app = findApplication(pid);
  if (!app) return std::nullopt;
  GError* error = nullptr;
  auto name = take(atspi_accessible_get_name(app, &error), error);
  g_object_unref(app);
  // An empty name is reported as absent, like a failed read.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<Role> role(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  return roleOf(object);
}

std::optional<std::string> text(const UiElement& element, TextAttribute attribute) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  GError* error = nullptr;
  switch (attribute) {
    case TextAttribute::value:
      return textOf(object);
    case TextAttribute::title:
      return take(atspi_accessible_get_name(object, &error), error);
    case TextAttribute::description:
      return take(atspi_accessible_get_description(object, &error), error);
    case TextAttribute::placeholder:
      return placeholderOf(object);
  }
  // Reached only for a value outside the enumeration.
  return std::nullopt;
}

std::vector<UiElement> related(const UiElement& element, Relation relation) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return {};
  // Windows are an application's children; AT-SPI has no separate
  // navigation order or contents lists.
  if (relation != Relation::windows && relation != Relation::children) return {};
  BusCall call;
  return childrenOf(object);
}

std::optional<ScreenPoint> position(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  // Position and size each make their own extents request, so reading both costs two round trips.
  const auto rect = extentsOf(object);
  if (!rect) return std::nullopt;
  return ScreenPoint{static_cast<double>(rect->x), static_cast<double>(rect->y)};
}

std::optional<ScreenSize> size(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  const auto rect = extentsOf(object);
  if (!rect) return std::nullopt;
  return ScreenSize{static_cast<double>(rect->width), static_cast<double>(rect->height)};
}

ElementStates statesFromBits(std::uint64_t bits) {
  // Bit n of the mask stands for AT-SPI state n. Example: a mask with only the editable and
  // focusable bits gives editable and focusable true, with visible and showing false, because
  // every field is overwritten and the struct's true defaults do not carry over.
  const auto has = [bits](AtspiStateType state) { return (bits >> static_cast<unsigned>(state) & 1u) != 0; };
  ElementStates out;
  out.editable = has(ATSPI_STATE_EDITABLE);
  out.focusable = has(ATSPI_STATE_FOCUSABLE);
  out.multiLine = has(ATSPI_STATE_MULTI_LINE);
  out.visible = has(ATSPI_STATE_VISIBLE);
  out.showing = has(ATSPI_STATE_SHOWING);
  return out;
}

std::optional<ElementStates> states(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (!set) return std::nullopt;
  // The mask is copied out before the set is released.
  const auto bits = static_cast<std::uint64_t>(set->states);
  g_object_unref(set);
  // The set of an element that has gone holds only "defunct".
  if (bits >> ATSPI_STATE_DEFUNCT & 1u) return std::nullopt;
  return statesFromBits(bits);
}

std::string toolkitName(const UiElement& application) {
  AtspiAccessible* object = objectOf(application);
  if (!object) return {};
  BusCall call;
  GError* error = nullptr;
  // A failed or missing name becomes empty, as the interface expects.
  return take(atspi_accessible_get_toolkit_name(object, &error), error).value_or("");
}

std::optional<bool> isValueSettable(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return std::nullopt;
  BusCall call;
  bool readable = false;
  // Settability is read as the editable state. A state set that cannot be read gives absent rather
  // than false.
  const bool editable = hasState(object, ATSPI_STATE_EDITABLE, &readable);
  if (!readable) return std::nullopt;
  return editable;
}

void exposeTree(const UiElement& application) {
  AtspiAccessible* object = objectOf(application);
  if (!object) return;
  BusCall call;
  // The answers are discarded: the request itself is what prompts toolkits that build their tree
  // on demand.
  const auto ask = [](AtspiAccessible* accessible) {
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error);
    if (error) g_error_free(error);
    if (attributes) g_hash_table_unref(attributes);
  };
  ask(object);
  // The application's children are its windows; their own descendants are not asked.
  for (const auto& window : childrenOf(object)) ask(objectOf(window));
}

void focus(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return;
  BusCall call;
  // Focus goes through the component interface. An element without one is left alone, and a
  // refused grab is ignored.
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (!component) return;
  GError* error = nullptr;
  atspi_component_grab_focus(component, &error);
  if (error) g_error_free(error);
  g_object_unref(component);
}

void press(const UiElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (!object) return;
  BusCall call;
  AtspiAction* action = atspi_accessible_get_action_iface(object);
  if (!action) return;
  GError* error = nullptr;
  const gint count = atspi_action_get_n_actions(action, &error);
  if (error) {
    g_error_free(error);
    g_object_unref(action);
    return;
  }
  // Only the first action whose name counts as a press runs. Example: with actions "activate" then
  // "click", index 0 runs and the loop stops. An element without such an action is not pressed.
  for (gint i = 0; i < count; ++i) {
    if (!isPressAction(actionName(action, i))) continue;
    error = nullptr;
    atspi_action_do_action(action, i, &error);
    if (error) g_error_free(error);
    break;
  }
  g_object_unref(action);
}

bool sameElement(const UiElement& a, const UiElement& b) {
  AtspiAccessible* x = objectOf(a);
  AtspiAccessible* y = objectOf(b);
  // A null handle matches nothing, so two null handles are not the same element.
  if (!x || !y) return false;
  // The same proxy is the same element, with no bus round trip.
  if (x == y) return true;
  BusCall call;
  const auto* ox = ATSPI_OBJECT(x);
  const auto* oy = ATSPI_OBJECT(y);
  // Otherwise two proxies name one element when both the object path and the owning application's
  // bus name match. A proxy missing either is treated as different.
  if (!ox->app || !oy->app || !ox->path || !oy->path || !ox->app->bus_name || !oy->app->bus_name) return false;
  return g_strcmp0(ox->path, oy->path) == 0 && g_strcmp0(ox->app->bus_name, oy->app->bus_name) == 0;
}

}  // namespace deskwave::atspi
