#include "capture/ax_reply_extraction.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <unordered_set>

#include "capture/text_rules.h"
#include "platform/text/text.h"

namespace deskwave::ax_reply {
namespace {

// ---- Text helpers ----------------------------------------------------------

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The pieces between runs of Unicode white space, joined by one blank.
std::string joinWords(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const UChar32 c = nextCodePoint(s, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// Removes the given strings from both ends, as often as they occur there.
std::string trimAny(std::string s, std::initializer_list<std::string_view> cuts) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto cut : cuts) {
      if (s.starts_with(cut)) {
        s.erase(0, cut.size());
        changed = true;
      }
      if (s.size() >= cut.size() && s.ends_with(cut)) {
        s.erase(s.size() - cut.size());
        changed = true;
      }
    }
  }
  return s;
}

// A compiled case-insensitive pattern shared by all threads; each use gets its
// own matcher. ICU gives \d and \s their Unicode meaning, so a time written with
// a narrow no-break space before "PM" matches too.
class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) pattern_.reset();
  }
  bool matchesWhole(std::string_view text) const {
    if (!pattern_) return false;
    const auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(s, status));
    if (U_FAILURE(status)) return false;
    const bool found = m->matches(status);
    return U_SUCCESS(status) && found;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// ---- Chrome ----------------------------------------------------------------

// Labels of buttons and indicators that chat applications show around replies.
const std::unordered_set<std::string>& chromeWords() {
  static const std::unordered_set<std::string> words = {
      "copy",       "copy code",     "regenerate",         "retry",       "edit",    "share",     "send",
      "stop",       "good response", "bad response",       "like",        "dislike", "more",      "read aloud",
      "new chat",   "you",           "thumbs up",          "thumbs down", "save",    "continue",  "chat mode",
      "agent mode", "reconnecting",  "thinking",           "generating",  "sources", "completed", "done",
      "running",    "queued",        "feedback submitted", "accept",      "reject"};
  return words;
}

constexpr std::array kDisclaimers = {"can make mistakes", "may display inaccurate", "may produce inaccurate",
                                     "check important info", "verify important information"};

// A single character that is neither a letter nor a digit: a bullet, an icon.
bool isLoneSymbol(std::string_view t) {
  if (graphemeCount(t) != 1) return false;
  std::size_t i = 0;
  const UChar32 c = nextCodePoint(t, i);
  return c < 0 || !u_isalnum(c);
}

// Why a trimmed line is interface chrome rather than reply text.
bool isChrome(const std::string& t, const std::string& key) {
  if (t.empty() || isLoneSymbol(t)) return true;
  for (auto phrase : kDisclaimers)
    if (contains(key, phrase)) return true;
  if (key.starts_with("ask ") && graphemeCount(key) < 24) return true;  // a composer placeholder
  if (chromeWords().contains(key)) return true;

  static const Pattern clockTime(R"(^\d{1,2}:\d{2}(:\d{2})?(\s?[AP]M)?$)");
  if (clockTime.matchesWhole(t)) return true;
  const auto lower = lowercased(t);
  if (lower == "just now" || lower == "now" || lower == "yesterday" || lower == "today") return true;
  static const Pattern age(
      R"(^\d{1,3}\s?(s|sec|secs|m|min|mins|h|hr|hrs|d|day|days|w|wk|wks|mo|mos|y|yr|yrs)( ago)?$)");
  if (age.matchesWhole(t)) return true;
  if (isStatusLine(t)) return true;
  static const Pattern emptyState(R"(^no .{1,28} yet$)");
  if (emptyState.matchesWhole(t)) return true;
  if (key.starts_with("thought for ") || key.starts_with("thinking for ")) return true;
  return contains(key, "feature available") || contains(key, "feedback submitted");
}

// ---- Walking the tree ------------------------------------------------------

bool isTextRole(Role role) {
  return role == Role::staticText || role == Role::text || role == Role::heading || role == Role::link ||
         role == Role::cell;
}

bool isContainerRole(Role role) { return role == Role::button || role == Role::group; }

// Where the Walker reads elements from: the desktop, one call per attribute
// (an element is a UiElement) ...
class LiveSource {
 public:
  using Element = UiElement;
  explicit LiveSource(Accessibility& desktop) : desktop_(desktop) {}

  std::optional<ScreenPoint> position(const UiElement& e) { return desktop_.position(e); }
  std::optional<ScreenSize> size(const UiElement& e) { return desktop_.size(e); }
  std::optional<Role> role(const UiElement& e) { return desktop_.role(e); }
  std::optional<std::string> text(const UiElement& e, TextAttribute attribute) { return desktop_.text(e, attribute); }
  std::optional<bool> isValueSettable(const UiElement& e) { return desktop_.isValueSettable(e); }
  std::optional<ElementStates> states(const UiElement& e) { return desktop_.states(e); }

  // The children (or the navigation order when that is empty), then the
  // contents not already among them.
  std::vector<UiElement> children(const UiElement& element) {
    auto children = desktop_.related(element, Relation::children);
    if (children.empty()) children = desktop_.related(element, Relation::childrenInNavigationOrder);
    for (auto& content : desktop_.related(element, Relation::contents)) {
      const bool known = std::any_of(children.begin(), children.end(),
                                     [&](const UiElement& child) { return desktop_.sameElement(child, content); });
      if (!known) children.push_back(std::move(content));
    }
    return children;
  }

 private:
  Accessibility& desktop_;
};

// ... or a tree read in a few round trips (an element is a node index), with
// every fact the Walker asks of its elements read beforehand, in batches.
class TreeSource {
 public:
  using Element = std::size_t;

  // Reads the facts of the nodes `read` marks (all when it is empty).
  TreeSource(ElementTree& tree, const std::vector<bool>& read) : nodes_(tree.nodes()), facts_(nodes_.size()) {
    // First each element's position and what its role makes the Walker read...
    std::vector<ElementQuery> queries;
    std::vector<std::size_t> textElements;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      if (!read.empty() && !read[n]) continue;
      auto& q = queries.emplace_back();
      q.node = n;
      q.extents = true;
      const auto role = nodes_[n].role.value_or(Role::unknown);
      if (isTextRole(role)) {
        q.value = true;
        textElements.push_back(n);
      } else if (isEditableRole(role) || isTextInput(role, nodes_[n].states)) {
        q.value = q.settable = true;
      } else if (isContainerRole(role)) {
        q.value = q.description = true;
      }
    }
    store(tree.read(queries), queries);
    // ... then the title of a text element without a value, and the
    // description of one without either.
    for (const auto attribute : {TextAttribute::title, TextAttribute::description}) {
      queries.clear();
      for (const auto n : textElements) {
        if (nonEmpty(facts_[n].value) || nonEmpty(facts_[n].title)) continue;
        ElementQuery q;
        q.node = n;
        (attribute == TextAttribute::title ? q.title : q.description) = true;
        queries.push_back(q);
      }
      if (!queries.empty()) store(tree.read(queries), queries);
    }
  }

  std::optional<ScreenPoint> position(std::size_t n) { return facts_[n].position; }
  std::optional<ScreenSize> size(std::size_t n) { return facts_[n].size; }
  std::optional<Role> role(std::size_t n) { return nodes_[n].role; }
  std::optional<std::string> text(std::size_t n, TextAttribute attribute) {
    switch (attribute) {
      case TextAttribute::value:
        return facts_[n].value;
      case TextAttribute::title:
        return facts_[n].title;
      case TextAttribute::description:
        return facts_[n].description;
      case TextAttribute::placeholder:
        return std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<bool> isValueSettable(std::size_t n) { return facts_[n].settable; }
  std::optional<ElementStates> states(std::size_t n) { return nodes_[n].states; }
  const std::vector<std::size_t>& children(std::size_t n) { return nodes_[n].children; }

 private:
  static bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

  // Keeps what a read gave, over what earlier reads gave.
  void store(std::vector<ElementFacts> read, const std::vector<ElementQuery>& queries) {
    for (std::size_t i = 0; i < read.size() && i < queries.size(); ++i) {
      auto& f = facts_[queries[i].node];
      auto& r = read[i];
      if (queries[i].extents) {
        f.position = r.position;
        f.size = r.size;
      }
      if (queries[i].value) f.value = std::move(r.value);
      if (queries[i].title) f.title = std::move(r.title);
      if (queries[i].description) f.description = std::move(r.description);
      if (queries[i].settable) f.settable = r.settable;
    }
  }

  const std::vector<ElementTree::Node>& nodes_;
  std::vector<ElementFacts> facts_;
};

// A tree's shape alone, for counting what a walk will visit.
class ShapeSource {
 public:
  using Element = std::size_t;
  explicit ShapeSource(const std::vector<ElementTree::Node>& nodes) : nodes_(nodes) {}
  std::optional<ElementStates> states(std::size_t n) const { return nodes_[n].states; }
  const std::vector<std::size_t>& children(std::size_t n) const { return nodes_[n].children; }

 private:
  const std::vector<ElementTree::Node>& nodes_;
};

template <class Source>
std::optional<std::string> nonEmptyText(Source& source, const typename Source::Element& element,
                                        TextAttribute attribute) {
  auto value = source.text(element, attribute);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

template <class Source>
std::optional<std::string> richBlobOf(Source& source, const typename Source::Element& element) {
  for (const auto attribute : {TextAttribute::description, TextAttribute::value}) {
    const auto value = source.text(element, attribute);
    if (!value) continue;
    auto text = trimWhitespace(*value);
    if (graphemeCount(text) < 30) continue;
    if (contains(text, "\n") || contains(text, "```") || contains(text, "* ") || contains(text, "- ") ||
        contains(text, "# "))
      return text;
  }
  return std::nullopt;
}

// Walks one window, adding to the items of the windows before it and taking
// from the elements they left of the budget.
template <class Source>
class Walker {
 public:
  // The first `passOver` shown elements in walk order are only walked
  // through: they give no item and take nothing from the budget.
  Walker(Source& source, std::vector<Item>& items, int& budget, std::size_t passOver = 0)
      : items(items), source_(source), budget_(budget), passOver_(passOver) {}

  void walk(const typename Source::Element& element, int depth, ScreenPoint parentPos) {
    if (budget_ < 1 || depth > kMaxDepth) return;
    // Hidden elements and what they hold are not read, nor counted.
    const auto states = source_.states(element);
    if (depth > 0 && states && !isShownState(*states)) return;
    const auto position = source_.position(element);
    const ScreenPoint pos = position.value_or(parentPos);
    if (depth == 0) window_ = Frame{position, source_.size(element)};
    if (passOver_ > 0) {
      --passOver_;
      for (const auto& child : source_.children(element)) walk(child, depth + 1, pos);
      return;
    }
    --budget_;
    const auto role = source_.role(element).value_or(Role::unknown);

    if (isTextRole(role) && !isTextInput(role, states)) {
      auto text = nonEmptyText(source_, element, TextAttribute::value);
      if (!text) text = nonEmptyText(source_, element, TextAttribute::title);
      if (!text) text = nonEmptyText(source_, element, TextAttribute::description);
      if (text && !besideWindow(position, element)) items.push_back(Item{std::move(*text), pos.y, pos.x, 0});
    } else if (isEditableRole(role) || isTextInput(role, states)) {
      // Read-only fields show text (some applications render messages in them);
      // editable ones, and those that cannot say, are where the user types.
      const bool readOnly = states ? !states->editable : source_.isValueSettable(element) == false;
      if (besideWindow(position, element)) return;
      if (readOnly) {
        if (auto value = nonEmptyText(source_, element, TextAttribute::value)) {
          items.push_back(Item{*value, pos.y, pos.x, 0});
        }
      } else {
        const auto size = source_.size(element);
        items.push_back(inputMarker(pos.x, pos.y, size ? size->width : 0));
      }
      return;
    } else if (isContainerRole(role)) {
      if (auto blob = richBlobOf(source_, element)) {
        const bool seen = std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.text == *blob; });
        if (!seen && !besideWindow(position, element)) {
          items.push_back(Item{std::move(*blob), pos.y, pos.x, 0});
          return;
        }
      }
    }
    for (const auto& child : source_.children(element)) walk(child, depth + 1, pos);
  }

  std::vector<Item>& items;

 private:
  struct Frame {
    std::optional<ScreenPoint> position;
    std::optional<ScreenSize> size;
  };

  // Whether an element lies wholly left or right of the window (labels meant
  // only for screen readers are often put far off to one side); asked only of
  // elements that give an item. Text above or below the window is kept: a
  // long reply scrolls its beginning out of view.
  bool besideWindow(const std::optional<ScreenPoint>& position, const typename Source::Element& element) {
    if (!position || !window_.position || !window_.size || window_.size->width <= 0) return false;
    const auto size = source_.size(element);
    if (!size || size->width <= 0) return false;
    const double left = window_.position->x, right = left + window_.size->width;
    return position->x + size->width <= left || position->x >= right;
  }

  Source& source_;
  int& budget_;
  std::size_t passOver_;
  Frame window_;
};

// The shown elements below and with `element` a walk may visit (those not
// inside a hidden one, down to kMaxDepth), in walk order; counted up to `limit`.
template <class Source>
void countShown(Source& source, const typename Source::Element& element, int depth, std::size_t limit,
                std::vector<typename Source::Element>& out) {
  if (depth > kMaxDepth || out.size() >= limit) return;
  const auto states = source.states(element);
  if (depth > 0 && states && !isShownState(*states)) return;
  out.push_back(element);
  for (const auto& child : source.children(element)) countShown(source, child, depth + 1, limit, out);
}

// ---- Finding the reply -----------------------------------------------------

// The widest input marker; of equally wide ones the lowest on screen.
const Item* findComposer(const std::vector<Item>& items) {
  const Item* composer = nullptr;
  for (const auto& item : items) {
    if (!isInputMarker(item)) continue;
    if (!composer || item.w > composer->w || (item.w == composer->w && item.y > composer->y)) composer = &item;
  }
  return composer;
}

// Whether an item lies in the composer's column: from a margin left of the
// composer to a margin past its right end (no right limit when its width is
// unknown). Everything is in the column when there is no composer.
bool inColumn(const Item& item, const Item* composer) {
  if (!composer) return true;
  const double margin = std::max(composer->w / 4, 24.0);
  if (item.x < composer->x - margin) return false;
  return composer->w <= 0 || item.x <= composer->x + composer->w + margin;
}

}  // namespace

bool isInputMarker(const Item& item) { return item.text == kComposerMarker; }

Item inputMarker(double x, double y, double width) { return Item{std::string(kComposerMarker), y, x, width}; }

std::optional<std::string> richBlob(Accessibility& desktop, const UiElement& element) {
  LiveSource source(desktop);
  return richBlobOf(source, element);
}

std::vector<Item> collectItems(Accessibility& desktop, const UiElement& application) {
  if (!application) return {};
  std::vector<Item> items;
  int budget = kWalkBudget;
  auto windows = desktop.related(application, Relation::windows);
  if (windows.empty()) windows.push_back(application);
  LiveSource live(desktop);
  for (const auto& window : windows) {
    if (budget < 1) break;
    // A window read as one tree, in a few round trips, when the desktop can;
    // element by element otherwise. Both give the same items.
    // The budget keeps the newest part of a long conversation: the shown
    // elements above the last `budget` in walk order are passed over.
    const auto budgetLeft = static_cast<std::size_t>(budget);
    if (auto tree = desktop.readTree(window, kMaxDepth, kTreeReadLimit); tree && !tree->nodes().empty()) {
      ShapeSource shape(tree->nodes());
      std::vector<std::size_t> shown;
      countShown(shape, std::size_t{0}, 0, kTreeReadLimit, shown);
      const auto passOver = shown.size() > budgetLeft ? shown.size() - budgetLeft : 0;
      // Only the elements read for items need their facts.
      std::vector<bool> read(tree->nodes().size(), false);
      read[0] = true;
      for (std::size_t i = passOver; i < shown.size(); ++i) read[shown[i]] = true;
      TreeSource source(*tree, read);
      Walker walker(source, items, budget, passOver);
      walker.walk(0, 0, {});
    } else {
      std::vector<UiElement> shown;
      countShown(live, window, 0, kTreeReadLimit, shown);
      Walker walker(live, items, budget, shown.size() > budgetLeft ? shown.size() - budgetLeft : 0);
      walker.walk(window, 0, {});
    }
  }

  std::set<double> rows;
  for (const auto& item : items) rows.insert(item.y);
  if (rows.size() >= 4) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  }
  return items;
}

namespace {

// How an item shows a prompt: as the whole prompt, as its beginning, or as a
// long part of it.
struct PromptMatch {
  explicit PromptMatch(std::string_view sent) : prompt(normalize(sent)), probe(graphemePrefix(prompt, 60)) {
    longProbe = graphemeCount(probe) >= 8;
  }
  bool empty() const { return prompt.empty(); }
  bool exact(const std::string& n) const { return n == prompt; }
  bool partial(const std::string& n) const {
    return contains(n, probe) || (longProbe && contains(prompt, n) && graphemeCount(n) >= 8);
  }

  std::string prompt;
  std::string probe;
  bool longProbe = false;
};

}  // namespace

std::string extractReply(const std::vector<Item>& items, std::string_view sentPrompt,
                         std::string_view followingPrompt) {
  const Item* composer = findComposer(items);
  const PromptMatch prompt(sentPrompt);
  if (prompt.empty()) return {};
  const PromptMatch following(followingPrompt);

  // A newer prompt typed into the same window ends this prompt's reply: the
  // search stops at its last appearance, and the text below it is its own. A
  // newer prompt of the same text cannot be told apart and bounds nothing.
  std::size_t end = items.size();
  if (!following.empty() && following.prompt != prompt.prompt) {
    std::optional<std::size_t> exact, partial;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      if (isInputMarker(item) || !inColumn(item, composer)) continue;
      const auto n = normalize(item.text);
      if (following.exact(n)) exact = i;
      else if (following.partial(n)) partial = i;
    }
    if (const auto at = exact ? exact : partial) end = *at;
  }

  // The prompt's last appearance in the column. An exact appearance is taken
  // over a partial one: a short prompt such as "hello" is often repeated inside
  // the reply ("Hello! How can I help?"), which must not hide the reply.
  std::optional<std::size_t> exact, partial;
  for (std::size_t i = 0; i < end; ++i) {
    const auto& item = items[i];
    if (isInputMarker(item) || !inColumn(item, composer)) continue;
    const auto n = normalize(item.text);
    if (prompt.exact(n)) exact = i;
    else if (prompt.partial(n)) partial = i;
  }
  const auto anchor = exact ? exact : partial;
  if (!anchor) return {};

  std::vector<std::string> lines;
  for (std::size_t i = *anchor + 1; i < end; ++i) {
    const auto& item = items[i];
    if (composer && item.y >= composer->y) break;
    if (isInputMarker(item) || !inColumn(item, composer)) continue;
    lines.push_back(item.text);
  }
  std::string reply;
  for (const auto& line : stripChrome(lines)) {
    if (!reply.empty()) reply += '\n';
    reply += line;
  }
  return trimWhitespace(reply);
}

std::vector<std::string> stripChrome(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> keptKeys;
  for (const auto& line : lines) {
    auto t = trimWhitespace(line);
    const auto key = trimAny(lowercased(t), {".", "\u2026", "\u22EF", " "});
    if (isChrome(t, key)) continue;
    auto d = dedupKey(t);
    if (graphemeCount(t) >= 4 && keptKeys.contains(d)) continue;
    keptKeys.insert(std::move(d));
    kept.push_back(std::move(t));
  }
  return kept;
}

std::string normalize(std::string_view text) { return joinWords(lowercased(text)); }

bool isStatusLine(std::string_view text) {
  if (graphemeCount(text) > 79 || text_rules::splitLines(text).size() > 1) return false;
  if (text.find_first_of(".!?:;,") != std::string_view::npos) return false;
  const auto first = lowercased(text.substr(0, text.find(' ')));
  return graphemeCount(first) >= 5 && first.ends_with("ing");
}

std::string dedupKey(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kIgnored = {
      "\u200B", "\u200C", "\u200D", "\uFEFF", "\u00A0", "\u2022", "*", "\u2023", "\u25E6", "-", "\u2013", "\u2014"};
  std::string s(text);
  for (auto ignored : kIgnored) {
    for (auto at = s.find(ignored); at != std::string::npos; at = s.find(ignored, at)) s.erase(at, ignored.size());
  }
  return normalize(s);
}

}  // namespace deskwave::ax_reply
