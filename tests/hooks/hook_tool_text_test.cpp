/*
 * Checks the two functions that turn a hook's tool name and JSON input into display text.
 * hookActivityVerb maps the name to a verb phrase. hookDetail picks the field that tells most
 * about the call, flattens it to one line and cuts it to kHookDetailMaxCharacters characters,
 * counted as graphemes. Each test is driven by a table, and every failed expectation prints its
 * row's tool (and input) so the row can be found.
 */
#include "app/hook_tool_text.h"

#include <gmock/gmock.h>

#include "platform/text/text.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;

// Names outside the known set fall back to "Using " plus the name as given. So the empty name
// yields "Using " with its trailing space, and lowercase "bash" gets no verb of its own.
TEST(HookToolText, EachToolHasItsVerbAndAnyOtherIsUsed) {
  const std::vector<std::pair<std::string, std::string>> table = {
      // One tool of each kind; the whole list would only repeat the code's table.
      {"Bash", "Running command"},
      {"MultiEdit", "Editing file"},
      {"Read", "Reading file"},
      {"Glob", "Searching"},
      {"WebFetch", "Browsing the web"},
      {"mcp__github__create_issue", "Using mcp__github__create_issue"},
      {"bash", "Using bash"},  // tool names are exact
      {"", "Using "},
  };
  for (const auto& [tool, verb] : table) EXPECT_EQ(hookActivityVerb(tool), verb) << tool;
}

TEST(HookToolText, DetailIsTheTelltaleFieldOnOneLine) {
  struct Case {
    std::string tool;
    std::string input;
    std::string detail;
  };
  // Rows show the flattening rules. Runs of spaces, tabs, CR and LF become one space, and the ends
  // are trimmed. Control characters are dropped, while the printable rest of the text stays. A
  // missing field, an empty object or a null input gives "". Grep joins pattern and path with " in
  // ". Task takes the description and falls back to the prompt. An mcp tool with a url shows it,
  // and otherwise shows its whole input as compact JSON. The NotebookEdit row uses a json
  // delimiter because its text contains the sequence that would end a plain raw string.
  const std::vector<Case> table = {
      {"Bash", R"({"command":"npm test","description":"Run the tests"})", "npm test"},
      {"Bash", R"({"command":"cd /src &&\n   make \r\n\tcheck\n"})", "cd /src && make check"},
      {"Bash", R"({"command":"printf '\u001b[31mred'\u0007"})", "printf '[31mred'"},
      {"Bash", R"({"command":"a\tb"})", "a b"},
      {"Bash", R"({"description":"no command"})", ""},
      {"Edit", R"({"file_path":"/src/a.cpp","old_string":"x","new_string":"y"})", "/src/a.cpp"},
      {"Write", R"({"file_path":"/src/b.h","content":"#pragma once"})", "/src/b.h"},
      {"MultiEdit", R"({"file_path":"/src/c.cpp","edits":[]})", "/src/c.cpp"},
      {"Read", R"({"file_path":"/etc/hosts","limit":10})", "/etc/hosts"},
      {"NotebookEdit", R"json({"notebook_path":"/n/a.ipynb","new_source":"print()"})json", "/n/a.ipynb"},
      {"WebFetch", R"({"url":"https://example.com/x","prompt":"summarize"})", "https://example.com/x"},
      {"WebSearch", R"({"query":"asio strands"})", "asio strands"},
      {"Grep", R"({"pattern":"TODO","path":"src"})", "TODO in src"},
      {"Glob", R"({"pattern":"**/*.h"})", "**/*.h"},
      {"LS", R"({"path":"/tmp"})", "/tmp"},
      {"Task", R"({"description":"Find callers","prompt":"Look everywhere"})", "Find callers"},
      {"Task", R"({"prompt":"Look\neverywhere"})", "Look everywhere"},
      {"mcp__web__open", R"({"url":"https://a.example","n":1})", "https://a.example"},
      {"mcp__gh__issue", R"({"owner":"me","repo":"x"})", R"({"owner":"me","repo":"x"})"},
      {"ExitPlanMode", R"({"plan":"1. Build\n2. Test"})", "1. Build 2. Test"},
      {"mcp__gh__issue", R"({})", ""},
      {"Bash", R"(null)", ""},
  };
  // Json::parse throws on malformed text, so every input in the table must be valid JSON for the
  // loop to reach its expectation.
  for (const auto& c : table) EXPECT_EQ(hookDetail(c.tool, Json::parse(c.input)), c.detail) << c.tool << " " << c.input;
}

TEST(HookToolText, LongDetailIsCutWholeCharactersWithAnEllipsis) {
  // With 500 x's the result has exactly the limit in characters: limit minus one x's followed by
  // the ellipsis, which takes the last place.
  const auto cut = hookDetail("Bash", Json{{"command", std::string(500, 'x')}});
  EXPECT_EQ(graphemeCount(cut), kHookDetailMaxCharacters);
  EXPECT_EQ(cut, std::string(kHookDetailMaxCharacters - 1, 'x') + "\u2026");

  // A thumbs-up with a skin tone is one character of two code points: never split.
  std::string thumbs;
  // 300 pairs of code points make 300 characters, which is long enough to be cut.
  for (int i = 0; i < 300; ++i) thumbs += "\U0001F44D\U0001F3FD";
  const auto emoji = hookDetail("Bash", Json{{"command", thumbs}});
  // Valid UTF-8 shows no code point was split, and the grapheme count shows no pair was split, so
  // the ellipsis follows a whole thumbs-up.
  EXPECT_TRUE(isValidUtf8(emoji));
  EXPECT_EQ(graphemeCount(emoji), kHookDetailMaxCharacters);
  EXPECT_TRUE(emoji.starts_with("\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD"));

  // A detail exactly at the limit gets no ellipsis.
  const auto exact = std::string(kHookDetailMaxCharacters, 'y');
  EXPECT_EQ(hookDetail("Read", Json{{"file_path", exact}}), exact) << "a line at the limit stays whole";

  // The " in <path>" part counts as well.
  const auto grep = hookDetail("Grep", Json{{"pattern", std::string(150, 'p')}, {"path", std::string(150, 'q')}});
  EXPECT_EQ(graphemeCount(grep), kHookDetailMaxCharacters);
  EXPECT_TRUE(grep.ends_with("q\u2026"));
}

}  // namespace
}  // namespace deskwave::testing
