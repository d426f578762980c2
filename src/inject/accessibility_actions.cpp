#include "inject/accessibility_actions.h"

#include <functional>

#include "platform/text/text.h"

namespace deskwave {
namespace {

constexpr int kQuestionBudget = 9000;
constexpr int kQuestionMaxDepth = 70;

// Visits the application's windows depth first, parent before children, over
// one element budget for all windows; `visit` returns true to end the walk.
class WindowWalk {
 public:
  WindowWalk(Desktop& desktop, int budget, int maxDepth) : desktop_(desktop), budget_(budget), maxDepth_(maxDepth) {}

  void run(const UiElement& app, const std::function<bool(const UiElement&)>& visit) {
    for (const auto& window : desktop_.related(app, Relation::windows))
      if (walk(window, 0, visit)) return;
  }

 private:
  bool walk(const UiElement& element, int depth, const std::function<bool(const UiElement&)>& visit) {
    if (budget_ < 1 || depth > maxDepth_) return false;
    --budget_;
    if (visit(element)) return true;
    auto children = desktop_.related(element, Relation::children);
    if (children.empty()) children = desktop_.related(element, Relation::contents);
    for (const auto& child : children)
      if (walk(child, depth + 1, visit)) return true;
    return false;
  }

  Desktop& desktop_;
  int budget_;
  int maxDepth_;
};

std::string quotedStart(const std::string& text) { return "\"" + graphemePrefix(text, 40) + "\""; }

}  // namespace

AccessibilityActions::AccessibilityActions(std::shared_ptr<Desktop> desktop, std::shared_ptr<DebugLog> log)
    : desktop_(std::move(desktop)), log_(std::move(log)) {}

Role AccessibilityActions::role(const UiElement& element) { return desktop_->role(element).value_or(Role::unknown); }

ComposerSearch AccessibilityActions::focusComposer(std::int32_t pid) {
  auto search = findComposer(*desktop_, pid);
  useComposer(search);
  return search;
}

void AccessibilityActions::useComposer(const ComposerSearch& search) {
  composer_ = search.composer;
  composerWindow_ = search.window;
  if (!composer_) return;
  desktop_->focus(composer_);
  const auto position = desktop_->position(composer_);
  const auto size = desktop_->size(composer_);
  if (position && size && size->width > 4 && size->height > 4)
    desktop_->clickAt({position->x + size->width / 2, position->y + size->height / 2});
}

std::string AccessibilityActions::composerText() {
  if (!composer_) return {};
  return desktop_->text(composer_, TextAttribute::value).value_or("");
}

void AccessibilityActions::pressSendButton() {
  if (const auto button = findSendButton(*desktop_, composerWindow_, composer_)) desktop_->press(button);
}

void AccessibilityActions::pressButton(std::int32_t pid, const std::string& text) {
  const auto needle = lowercased(text);
  const auto app = desktop_->applicationElement(pid);
  desktop_->exposeTree(app);
  UiElement found;
  // An empty title would match the first button of the window, whatever it does.
  if (!needle.empty()) {
    WindowWalk(*desktop_, kQuestionBudget, kQuestionMaxDepth).run(app, [&](const UiElement& e) {
      if (role(e) != Role::button) return false;
      const auto label = lowercased(desktop_->text(e, TextAttribute::title).value_or("") + " " +
                                    desktop_->text(e, TextAttribute::description).value_or(""));
      if (label.find(needle) == std::string::npos) return false;
      found = e;
      return true;
    });
  }
  if (found) {
    desktop_->press(found);
    log_->log(LogCategory::question, "pressed option " + quotedStart(text) + " in Claude");
  } else {
    log_->log(LogCategory::question, "\u26A0\uFE0F option button not found for " + quotedStart(text));
  }
}

void AccessibilityActions::focusFieldWithPlaceholder(std::int32_t pid, const std::string& text) {
  const auto needle = lowercased(text);
  const auto app = desktop_->applicationElement(pid);
  desktop_->exposeTree(app);
  UiElement found;
  WindowWalk(*desktop_, kQuestionBudget, kQuestionMaxDepth).run(app, [&](const UiElement& e) {
    const auto r = role(e);
    if (r != Role::textArea && r != Role::textField) return false;
    const auto placeholder = desktop_->text(e, TextAttribute::placeholder);
    if (!placeholder || lowercased(*placeholder).find(needle) == std::string::npos) return false;
    found = e;
    return true;
  });
  if (!found) {
    log_->log(LogCategory::question, "\u26A0\uFE0F Other field not found");
    return;
  }
  desktop_->focus(found);
  const auto position = desktop_->position(found).value_or(ScreenPoint{});
  const auto size = desktop_->size(found).value_or(ScreenSize{});
  if (size.width > 4) desktop_->clickAt({position.x + size.width / 2, position.y + size.height / 2});
}

}  // namespace deskwave
