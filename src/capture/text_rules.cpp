/*
 * Text rules for comparing and cleaning transcript text, built on ICU. comparisonForm turns text
 * into a folded, accent-free, single-spaced form, and isValidReply and userTextMatchesPrompt
 * compare texts only through it. cleanAssistantText relies on splitLines, which returns views into
 * the text it is given. Pattern compiles an ICU regex once for use by looksLikeDeskwaveDebugLog.
 * No function keeps state between calls apart from that compiled pattern.
 */
#include "capture/text_rules.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/text/text.h"

namespace deskwave::text_rules {
namespace {

// ICU takes 32-bit lengths, so the size is narrowed to int32_t.
icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A compiled pattern shared by all threads; each use gets its own matcher.
class Pattern {
 public:
  // A pattern that fails to compile leaves pattern_ null, and foundIn then reports no match
  // instead of failing.
  explicit Pattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    if (U_FAILURE(status)) pattern_.reset();
  }
  bool foundIn(const icu::UnicodeString& text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
    // find reports errors through status, so status is checked again after it.
    return U_SUCCESS(status) && m->find(status) && U_SUCCESS(status);
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Case is folded before NFD decomposition. If the normalizer cannot be had or fails, the folded
// text is kept as it is, and precomposed accents then stay. Example: "  Café\t\tOK " folds to "
// café\t\tok ", NFD splits é into e plus a combining mark, the mark is dropped, the runs become "
// cafe ok ", and trimming gives "cafe ok".
std::string comparisonForm(std::string_view text) {
  auto s = fromUtf8(text);
  s.foldCase();
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    auto decomposed = nfd->normalize(s, status);
    if (U_SUCCESS(status)) s = decomposed;
  }
  // Drop the combining marks (diacritics) and fold white-space runs to one blank.
  icu::UnicodeString out;
  bool inSpace = false;
  // The loop steps by code point: U16_LENGTH advances two units for a surrogate pair, so char32At
  // always reads whole characters.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (u_isUWhiteSpace(c)) {
      // inSpace folds a run into one blank. A leading or trailing blank is left for
      // trimWhitespace.
      if (!inSpace) out.append(static_cast<UChar>(' '));
      inSpace = true;
      continue;
    }
    inSpace = false;
    out.append(c);
  }
  return trimWhitespace(toUtf8(out));
}

// Both texts are compared in comparison form. Reply "  HELLO " with prompt "hello" gives "hello"
// twice, so the reply is invalid. An empty prompt form accepts any reply that is not empty.
bool isValidReply(std::string_view reply, std::string_view sentPrompt) {
  const auto r = comparisonForm(reply);
  if (r.empty()) return false;
  const auto p = comparisonForm(sentPrompt);
  return p.empty() || r != p;
}

bool looksLikeDeskwaveDebugLog(std::string_view text) {
  // Only the first 400 graphemes are searched, so markers further on are not seen.
  const auto head = graphemePrefix(text, 400);
  if (contains(head, "Transcript reader armed") || contains(head, "AttemptD transcript")) return true;
  if (contains(head, "Poll #") && contains(head, "baseline")) return true;
  static const Pattern timeOfDay(R"(\[\d{2}:\d{2}:\d{2}\])");
  // Once a time stamp is found, the result rests only on the start marker; the function does not
  // fall through to return false.
  if (timeOfDay.foundIn(fromUtf8(head))) return contains(head, "\u25B6 start:");
  return false;
}

// n breaks give n+1 views, so empty text gives one empty view and a trailing break gives a final
// empty one. CR LF is tested before a lone CR so that it counts once. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (c == '\n') breakLength = 1;
    else if (c == '\r') breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      breakLength = 3;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string cleanAssistantText(std::string_view text) {
  std::string s(text);
  static constexpr std::string_view kRedacted = "[REDACTED]";
  // The search resumes at the erased spot, so a marker formed by the removal is caught too:
  // "[RED[REDACTED]ACTED]" becomes "[REDACTED]", which is then erased as well.
  for (auto at = s.find(kRedacted); at != std::string::npos; at = s.find(kRedacted, at)) s.erase(at, kRedacted.size());
  std::string out;
  for (auto line : splitLines(s)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Dropping blank lines joins paragraphs with a single line feed.
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return trimWhitespace(out);
}

bool userTextMatchesPrompt(std::string_view userText, std::string_view promptKey) {
  // promptKey is compared as given, so it must already be in comparison form.
  if (promptKey.empty()) return true;
  const auto u = comparisonForm(userText);
  if (contains(u, promptKey)) return true;
  static constexpr std::string_view kOpen = "<user_query>";
  static constexpr std::string_view kClose = "</user_query>";
  // The tags are looked for in the raw text, using the first opening tag and the first closing
  // tag. A closing tag that comes before the opening tag's end gives false.
  const auto open = userText.find(kOpen);
  const auto close = userText.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const auto innerStart = open + kOpen.size();
  if (close < innerStart) return false;
  return contains(comparisonForm(userText.substr(innerStart, close - innerStart)), promptKey);
}

// The closing tag is searched only after the opening one, so nested tags of the same name end at
// the inner close. Example: "x<a> hi </a>" with tag "a" gives "hi", and "<a></a>" gives an empty
// string, not nullopt.
std::optional<std::string> taggedText(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return trimWhitespace(std::string(text.substr(from, end - from)));
}

}  // namespace deskwave::text_rules
