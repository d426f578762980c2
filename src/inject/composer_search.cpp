#include "inject/composer_search.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/text/text.h"

namespace deskwave {
namespace {

Frame frameOf(Accessibility& desktop, const UiElement& element) {
  return Frame{desktop.position(element), desktop.size(element)};
}

// Visits a window's elements backwards: children from the last to the first,
// each element after its children, so that the last element in reading order
// comes first. Only what is in view is visited: an element that is hidden, or
// (in a toolkit that says so of the window) not showing, is passed over with
// its contents, which also keeps the walk off the scrolled-away part of a
// long conversation. At most `budget` elements are looked at over all
// windows; `visit` returns true to end the walk.
class BackwardWalk {
 public:
  using Visit = std::function<bool(const UiElement&, const std::optional<ElementStates>&)>;

  BackwardWalk(Accessibility& desktop, std::size_t budget) : desktop_(desktop), budget_(budget) {}

  bool run(const UiElement& window, const Visit& visit) {
    // A toolkit that does not say its window is showing may not set the state at all.
    const auto states = desktop_.states(window);
    trustShowing_ = states && states->showing;
    return walk(window, 0, visit);
  }
  std::size_t looked() const { return looked_; }

 private:
  bool walk(const UiElement& element, int depth, const Visit& visit) {
    if (looked_ >= budget_ || depth > kComposerMaxDepth) return false;
    ++looked_;
    const auto states = desktop_.states(element);
    if (states && (!isShownState(*states) || (trustShowing_ && !states->showing))) return false;
    auto children = desktop_.related(element, Relation::children);
    if (children.empty()) children = desktop_.related(element, Relation::contents);
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (walk(*child, depth + 1, visit)) return true;
    return visit(element, states);
  }

  Accessibility& desktop_;
  std::size_t budget_;
  std::size_t looked_ = 0;
  bool trustShowing_ = false;
};

bool overlaps(double start, double length, double otherStart, double otherLength) {
  return start < otherStart + otherLength && otherStart < start + length;
}

}  // namespace

bool isWebToolkit(const std::string& toolkit) {
  const auto lower = lowercasedAscii(toolkit);
  return lower.find("chrom") != std::string::npos || lower.find("electron") != std::string::npos;
}

bool isOnScreen(const std::optional<ElementStates>& states, const Frame& element, const Frame& window) {
  if (states && !isShownState(*states)) return false;
  if (!element.position || !element.size || !window.position || !window.size) return true;
  const auto& p = *element.position;
  const auto& s = *element.size;
  if (s.width <= 0 || s.height <= 0) return true;  // no area to place
  return overlaps(p.x, s.width, window.position->x, window.size->width) &&
         overlaps(p.y, s.height, window.position->y, window.size->height);
}

ComposerSearch findComposer(Accessibility& desktop, std::int32_t pid) {
  ComposerSearch out;
  const auto app = desktop.applicationElement(pid);
  if (!app) return out;
  out.onBus = true;
  out.toolkit = desktop.toolkitName(app);
  desktop.exposeTree(app);
  auto windows = desktop.related(app, Relation::windows);
  // The last window's elements come last in reading order.
  std::reverse(windows.begin(), windows.end());

  struct Found {
    UiElement element, window;
  };
  Found multiLine, anyTextArea, other;
  BackwardWalk walk(desktop, kComposerBudget);
  // A web application's window always holds its own interface; what it shows
  // of the page is inside its document.
  const bool web = isWebToolkit(out.toolkit);
  for (const auto& window : windows) {
    if (!web && !out.windowContents && !desktop.related(window, Relation::children).empty()) out.windowContents = true;
    const auto windowFrame = frameOf(desktop, window);
    const bool done = walk.run(window, [&](const UiElement& e, const std::optional<ElementStates>& states) {
      if (e == window) return false;
      // The role matters only to elements that may be inputs, and to a web
      // application's document while no page has been seen.
      const bool mayBeInput = !states || states->editable || states->multiLine;
      const bool lookingForPage = web && !out.windowContents;
      if (!mayBeInput && !lookingForPage) return false;
      const auto role = desktop.role(e).value_or(Role::unknown);
      if (lookingForPage && role == Role::webArea && !desktop.related(e, Relation::children).empty())
        out.windowContents = true;
      if (!mayBeInput) return false;
      const bool input = isTextInput(role, states);
      const bool textArea = role == Role::textArea || (input && states && states->multiLine);
      if (!input && !textArea && !isEditableRole(role)) return false;
      if (!isOnScreen(states, frameOf(desktop, e), windowFrame)) return false;
      const bool editable = states ? states->editable : desktop.isValueSettable(e) != false;
      if (textArea && editable && input) {
        multiLine = {e, window};
        return true;
      }
      // Met backwards: the first of each kind is the last in reading order.
      if (textArea && !anyTextArea.element) anyTextArea = {e, window};
      if (!textArea && !other.element) other = {e, window};
      return false;
    });
    if (done) break;
  }
  out.looked = walk.looked();
  const auto& chosen = multiLine.element ? multiLine : anyTextArea.element ? anyTextArea : other;
  out.composer = chosen.element;
  out.window = chosen.window;
  return out;
}

UiElement findSendButton(Accessibility& desktop, const UiElement& window, const UiElement& composer) {
  if (!window || !composer) return nullptr;
  const auto composerFrame = frameOf(desktop, composer);
  if (!composerFrame.position || !composerFrame.size) return nullptr;
  const double cy = composerFrame.position->y + composerFrame.size->height / 2;
  const double right = composerFrame.position->x + composerFrame.size->width;
  const auto windowFrame = frameOf(desktop, window);
  UiElement closest;
  double closestOffset = 0;
  BackwardWalk(desktop, kComposerBudget)
      .run(window, [&](const UiElement& e, const std::optional<ElementStates>& states) {
        if (desktop.role(e) != Role::button) return false;
        const auto f = frameOf(desktop, e);
        if (!f.position || !f.size || !isOnScreen(states, f, windowFrame)) return false;
        const double midX = f.position->x + f.size->width / 2;
        const double midY = f.position->y + f.size->height / 2;
        if (std::abs(midY - cy) >= 60 || midX < right - 40 || f.size->width >= 120 || f.size->height >= 120)
          return false;
        // Met backwards: on a tie the one met later comes first in reading order.
        if (!closest || midX - right <= closestOffset) {
          closest = e;
          closestOffset = midX - right;
        }
        return false;
      });
  return closest;
}

}  // namespace deskwave
