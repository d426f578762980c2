/*
 * Tests the transcript reader and the monitor built on it, from the bottom up. tailLines and
 * readTranscriptTail cut a file's last bytes into whole lines. parseEntry, turns and TurnGrouper
 * group the parsed entries into user and assistant turns. TranscriptClaudeMonitor walks a
 * temporary home's projects folder on a virtual clock and reports turns through its callbacks.
 * Small builders write entries as JSON text, including envelope keys the reader ignores, and
 * writeBytes sets each file's modification time explicitly because the monitor's choices depend on
 * it. The monitor tests share a fixture whose settings store keeps the last reported stamp and
 * per-session offsets across monitors.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "capture/claude_transcript.h"
#include "capture/transcript_claude_monitor.h"
#include "platform/files/tree_watcher.h"
#include "platform/runtime/virtual_time.h"
#include "platform/store/memory_settings_store.h"
#include "support/fake_tree_changes.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace deskwave::claude_transcript {
// gmock calls this overload to print a Turn in failure messages. A question is shown only by its
// text and option count, so option labels that differ between two printed turns will not be
// visible.
void PrintTo(const Turn& t, std::ostream* os) {
  *os << "Turn{" << t.ts << ", \"" << t.text << "\", " << (t.isUser ? "user" : "assistant");
  // The question part is printed only when the optional is set, so a plain turn prints as stamp,
  // text and role.
  if (t.question) *os << ", question \"" << t.question->text << "\" (" << t.question->options.size() << " options)";
  *os << "}";
}
}  // namespace deskwave::claude_transcript

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
namespace ct = claude_transcript;
using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Transcript entries as Claude writes them (with the keys the monitor ignores, too).

// "2026-01-01T00:MM:SS.mmmZ": the stamp `seconds` after the virtual clock's start.
std::string ts(double seconds) {
  // Rounding to whole milliseconds keeps fractional test times exact. For example, ts(3.1) gives
  // 3100 ms, which prints as minute 00, second 03 and millisecond 100.
  const long ms = std::lround(seconds * 1000);
  // The formatted stamp has 24 characters for any hour below 100, so 40 bytes leaves room for the
  // terminator.
  char b[40];
  std::snprintf(b, sizeof b, "2026-01-01T%02ld:%02ld:%02ld.%03ldZ", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return b;
}

// A content block of type text. Most assistant entries in these tests are built from one or more
// of these.
Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// Every tool use has the same id, which the tool_result block in toolResult refers to.
Json toolUse(const std::string& name, Json input = Json::object()) {
  return {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", name}, {"input", std::move(input)}};
}

// Wraps a message in the full envelope the writer produces. uuid, cwd, version and the other keys
// are here only so that the reader is tested on realistic lines.
std::string entry(const std::string& type, double at, Json message, Json extra = Json::object()) {
  Json e = {{"parentUuid", "p"},  {"isSidechain", false}, {"userType", "external"}, {"cwd", "/home/me/app"},
            {"sessionId", "s-1"}, {"version", "1.0.0"},   {"type", type},           {"message", std::move(message)},
            {"uuid", "u"},        {"timestamp", ts(at)}};
  // update overwrites keys that already exist, so passing {"isSidechain", true} replaces the
  // default false, while new keys such as isMeta are added.
  e.update(extra);
  // Each entry is serialized to a single line without line breaks, as the JSONL tail reader
  // expects.
  return e.dump();
}
// Each call is a message of its own, unless `id` names the message that the
// entry is one block of.
std::string assistant(double at, Json blocks, const char* stop = nullptr, Json extra = Json::object(),
                      const std::string& id = {}) {
  // Without an explicit id, the id is built from the stamp. Two calls at different times are
  // therefore separate messages, while two calls at the same time would share an id and be read as
  // blocks of one message.
  Json message = {{"id", id.empty() ? "msg_" + ts(at) : id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude"},
                  {"content", std::move(blocks)},
                  {"stop_reason", stop ? Json(stop) : Json()}};
  // The stop reason is null when stop is nullptr. oldAssistant uses this to stand for versions
  // that never fill it in.
  return entry("assistant", at, std::move(message), std::move(extra));
}
// A single text block that ends its turn by itself.
std::string reply(double at, const std::string& t) { return assistant(at, Json::array({text(t)}), "end_turn"); }
// User content here is a plain string. userBlocks and the interruption markers use an array of
// text blocks instead.
std::string prompt(double at, const std::string& t, Json extra = Json::object()) {
  return entry("user", at, {{"role", "user"}, {"content", t}}, std::move(extra));
}
// A user entry that carries only a tool_result. The turn tests use it to show that such an entry
// neither starts a user turn nor ends the running reply.
std::string toolResult(double at) {
  return entry("user", at,
               {{"role", "user"},
                {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_01"}, {"content", "ok"}}})}},
               {{"toolUseResult", {{"stdout", "build ok"}}}});
}
// A nullptr description leaves the key out. The monitor then reports an empty string at that
// option's index, as the Postgres option in the question tests shows.
Json options(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json out = Json::array();
  for (const auto& [label, description] : list) {
    Json o = {{"label", label}};
    if (description) o["description"] = description;
    out.push_back(o);
  }
  return out;
}

// Sets both access and modification time to t with nanosecond precision. The monitor picks the
// history and the active session by file age, so the tests control that age instead of using the
// real clock.
void setModified(const fs::path& file, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  // Nanoseconds are split into whole seconds and a remainder. For example, 1,500,000,000 ns
  // becomes tv_sec 1 and tv_nsec 500,000,000.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // ASSERT_EQ in a void helper returns only from the helper on failure. The calling test still
  // records the failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The time is set after writing, because the write itself would otherwise leave the current real
// time on the file.
void writeBytes(const fs::path& file, const std::string& bytes, WallTime modified) {
  fs::create_directories(file.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before its times are set.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  setModified(file, modified);
}

// Each line gets a trailing line break, including the last one, so a joined file ends exactly at a
// line boundary.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// json::parse throws on malformed text, so only well-formed lines are passed here. Malformed input
// is tested through parseEntry and tailLines instead.
std::vector<ct::Json> parsed(const std::vector<std::string>& lines) {
  std::vector<ct::Json> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(ct::Json::parse(l));
  return out;
}

// ---- Tail decoding

TEST(ClaudeTranscriptTail, SplitsIntoWholeWellFormedLines) {
  // cut says whether the bytes start in the middle of a file, in which case the first piece may be
  // the end of a line and is dropped.
  struct Case {
    const char* name;
    std::string bytes;
    bool cut;
    std::vector<std::string> lines;
  };
  // In the whole-file case, the CR before a line break and the empty lines are dropped, and a
  // final "c" without a line break still counts as a line.
  const std::vector<Case> cases = {
      {"whole file", "a\nb\r\n\n\nc", false, {"a", "b", "c"}},
      {"cut: the first piece is dropped", "tial}\nb\nc\n", true, {"b", "c"}},
      {"cut inside a two-byte character",
       "\xA9"
       "tail\nb\n",
       true,
       {"b"}},
      {"cut inside a four-byte character", "\x9F\x98\x80!\"}\nb\n", true, {"b"}},
      {"cut: one line longer than the tail", "no line break at all", true, {}},
      {"cut right at a line break", "\nb", true, {"b"}},
      {"raw line separators stay inside a line",
       "{\"t\":\"x\xE2\x80\xA8y\xC2\x85z\"}\nb",
       false,
       {"{\"t\":\"x\xE2\x80\xA8y\xC2\x85z\"}", "b"}},
  };
  // Each case converts tailLines' result to strings, so a name mismatch shows which case failed.
  for (const auto& c : cases) {
    const auto lines = ct::tailLines(c.bytes, c.cut);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.name;
  }
  // Bytes that are not UTF-8 (stray, or a character cut while being written)
  // cost only their own line.
  auto cutCharacter = reply(2, "@@");
  // The placeholder is swapped for an incomplete multi-byte sequence after serialization, because
  // the JSON library would reject it while building the entry.
  cutCharacter.replace(cutCharacter.find("@@"), 2, "\xE2\x82");
  // Four lines in total. Only the stray-byte line and the cut-character line are lost, and the two
  // well-formed replies still form turns, the second keeping its two-byte é.
  const auto mixed = reply(1, "a") + "\n\xff\xfe\n" + cutCharacter + "\n" + reply(3, "b\xC3\xA9");
  EXPECT_THAT(ct::turnsFromLines(ct::tailLines(mixed, false)),
              ElementsAre(ct::Turn{ts(1), "a", false, std::nullopt}, ct::Turn{ts(3), "b\u00E9", false, std::nullopt}));

  // Files of up to 1,000,000 bytes are read from offset 0. Beyond that, the offset is size minus
  // 1,000,000, so 1,000,001 gives 1 and 5,000,000 gives 4,000,000.
  EXPECT_EQ(ct::tailOffset(999'999), 0u);
  EXPECT_EQ(ct::tailOffset(1'000'000), 0u);
  EXPECT_EQ(ct::tailOffset(1'000'001), 1u);
  EXPECT_EQ(ct::tailOffset(5'000'000), 4'000'000u);
}

// parseEntry accepts only one complete JSON object of valid UTF-8. Arrays, bare strings, invalid
// bytes and trailing text after the object are all refused.
TEST(ClaudeTranscriptTail, OnlyCompleteObjectsAreEntries) {
  const auto line = reply(1, "done");
  EXPECT_TRUE(ct::parseEntry(line));
  // Cuts after the first byte, in the middle and one byte before the end all stand for a line the
  // writer has not finished.
  for (std::size_t cut : {std::size_t{1}, line.size() / 2, line.size() - 1})
    EXPECT_FALSE(ct::parseEntry(std::string_view(line).substr(0, cut))) << "half-written at " << cut;
  EXPECT_FALSE(ct::parseEntry("[1,2]"));
  EXPECT_FALSE(ct::parseEntry("\"text\""));
  EXPECT_FALSE(ct::parseEntry("{\"a\":\"\xff\"}"));
  // Two objects on one line are refused rather than reading the first one.
  EXPECT_FALSE(ct::parseEntry("{} {}"));
}

// Each test gets its own temporary home, so files and the FIFO do not collide between tests.
class TranscriptTailFile : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(TranscriptTailFile, ReadsAtMostTheLastBytesAndNeverBlocks) {
  const auto file = home.path() / "t.jsonl";
  writeBytes(file, "0123456789", VirtualTime::defaultStart());
  // A limit equal to the file size, here 10, still counts as reading the whole file, so
  // startsMidFile stays false. A limit of 4 returns the last four bytes and marks the cut.
  for (const auto& [max, bytes, cut] : std::vector<std::tuple<std::uint64_t, std::string, bool>>{
           {100, "0123456789", false}, {10, "0123456789", false}, {4, "6789", true}}) {
    const auto tail = readTranscriptTail(file, max);
    EXPECT_EQ(tail.bytes, bytes) << max;
    EXPECT_EQ(tail.startsMidFile, cut) << max;
  }
  // Neither a missing path nor a directory raises an error: both give an empty tail.
  EXPECT_TRUE(readTranscriptTail(home.path() / "missing.jsonl").bytes.empty());
  EXPECT_TRUE(readTranscriptTail(home.path()).bytes.empty()) << "a folder";
  const auto pipe = home.path() / "pipe.jsonl";
  // Opening a FIFO for reading blocks until a writer appears, and no writer ever does here. The
  // expectation therefore also checks that the call returns at all.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(readTranscriptTail(pipe).bytes.empty()) << "a named pipe is not opened (it would block)";
}

// ---- Grouping entries into turns

TEST(ClaudeTranscriptTurns, AReplyStreamedOverSeveralEntriesIsOneTurnAtEndTurn) {
  // The thinking block is left out. The entry whose stop reason is tool_use does not end the turn,
  // and neither does the tool result.
  const auto turns = ct::turns(parsed({
      prompt(1, "  Fix the build\n"),
      assistant(2, Json::array({{{"type", "thinking"}, {"thinking", "hmm"}}})),
      assistant(3, Json::array({text("  Looking at the build.  ")})),
      assistant(4, Json::array({toolUse("Bash", {{"command", "make"}})}), "tool_use"),
      toolResult(5),  // neither ends the turn nor is a prompt
      assistant(6, Json::array({text("[REDACTED]Fixed:\n\n  the linker flags.")})),
      assistant(7, Json::array(), "end_turn"),
  }));
  // The reply takes the stamp of the entry that ends the turn (7). Its text joins the text blocks
  // with line breaks after trimming each line and dropping blank ones, and the prompt is trimmed
  // the same way.
  EXPECT_THAT(turns,
              ElementsAre(ct::Turn{ts(1), "Fix the build", true, std::nullopt},
                          ct::Turn{ts(7), "Looking at the build.\nFixed:\nthe linker flags.", false, std::nullopt}));
}

TEST(ClaudeTranscriptTurns, AQuestionCarriesItsOptionsAndAlignedDescriptions) {
  // The first question has no options, so the second one is the question reported, with its header
  // ignored.
  const Json input = {
      {"questions",
       Json::array({
           {{"question", "Without choices?"}, {"options", Json::array()}},
           {{"question", "Which database?"},
            {"header", "DB"},
            {"options", options({{"SQLite", "embedded"}, {"Postgres", nullptr}, {"MySQL", "widely hosted"}})}},
       })}};
  // The second questionnaire follows the first with no text in between, so its turn has empty
  // text.
  const auto turns = ct::turns(parsed({
      assistant(1, Json::array({text("I need one answer.")})),
      assistant(2, Json::array({toolUse("AskUserQuestion", input)}), "tool_use"),
      assistant(3, Json::array({toolUse("AskUserQuestion", input)}), "tool_use"),  // nothing before it
  }));
  // Descriptions stay aligned with options by index. Postgres, which has no description, gets ""
  // rather than shifting MySQL's.
  const ct::Question q{"Which database?", {"SQLite", "Postgres", "MySQL"}, {"embedded", "", "widely hosted"}};
  // A question turn is stamped by the tool_use entry (2), not by the text entry before it.
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(2), "I need one answer.", false, q}, ct::Turn{ts(3), "", false, q}));

  // Other tools, malformed inputs and questions without options ask nothing.
  for (const Json& bad : {Json(toolUse("Bash", input)), Json(toolUse("AskUserQuestion", {{"questions", "x"}})),
                          Json(toolUse("AskUserQuestion", {{"questions", Json::array({{{"question", "q"}}})}})),
                          Json(toolUse("AskUserQuestion", Json::array()))}) {
    // questionOf works on one parsed entry and returns an empty optional for each of these inputs.
    EXPECT_FALSE(ct::questionOf(ct::Json::parse(assistant(1, Json::array({bad}))))) << bad.dump();
  }
}

TEST(ClaudeTranscriptTurns, PromptsAndEndsOfTurnThatAreNotReported) {
  // Only the user entry with text blocks, joined as "a\nb", and the last reply survive. Entries
  // without a timestamp, without a type, or of type summary are skipped.
  const auto turns = ct::turns(parsed({
      reply(1, "[10:00:01] \u25B6 start: target='claude'"),                  // this program's own log
      assistant(2, Json::array({text("  ")}), "end_turn"),                   // nothing to say
      prompt(3, " \n "),                                                     // blank prompt
      prompt(4, "Transcript reader armed for x"),                            // debug-log text typed back
      entry("user", 5, {{"content", Json::array({text("a"), text("b")})}}),  // text blocks
      R"({"type":"user","message":{"content":"no time stamp"}})",
      R"({"type":"summary","summary":"Earlier work"})",
      R"({"message":{"content":"no type"}})",
      reply(6, "ok"),
  }));
  EXPECT_THAT(turns,
              ElementsAre(ct::Turn{ts(5), "a\nb", true, std::nullopt}, ct::Turn{ts(6), "ok", false, std::nullopt}));
}

TEST(ClaudeTranscriptTurns, AUserPromptStartsTheNextReplyAfresh) {
  // The unfinished assistant text is discarded when a prompt arrives, so it is neither reported
  // nor glued to the next reply.
  const auto turns = ct::turns(parsed({
      assistant(1, Json::array({text("interrupted answer")})),
      prompt(2, "try again"),
      reply(3, "second answer"),
  }));
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(2), "try again", true, std::nullopt},
                                 ct::Turn{ts(3), "second answer", false, std::nullopt}));
}

// Subagent conversations and the entries Claude adds itself are not the desk
// conversation: they neither form turns nor interrupt the running one.
TEST(ClaudeTranscriptTurns, SidechainMetaAndCompactSummaryEntriesAreLeftOut) {
  // Merged into an entry through entry's extra keys, this marks it as part of a subagent's
  // conversation.
  const Json sidechain = {{"isSidechain", true}};
  // The sidechain entries, including one ending with end_turn and one asking a question, do not
  // end or join the reply. The text before and after them becomes one reply stamped 11.
  const auto turns = ct::turns(parsed({
      prompt(1, "Caveat: the messages below were generated by local commands.", {{"isMeta", true}}),
      prompt(2, "Review the parser"),
      assistant(3, Json::array({text("Asking a subagent.")})),
      assistant(4, Json::array({toolUse("Task", {{"prompt", "review"}})}), "tool_use"),
      prompt(5, "review", sidechain),
      assistant(6, Json::array({text("Subagent finding.")}), "end_turn", sidechain),
      assistant(7,
                Json::array({toolUse(
                    "AskUserQuestion",
                    {{"questions", Json::array({{{"question", "Sub?"}, {"options", options({{"a", "b"}})}}})}})}),
                "tool_use", sidechain),
      prompt(8, "This session is being continued from a previous conversation...", {{"isCompactSummary", true}}),
      prompt(9, "<local-command-stdout></local-command-stdout>", {{"isMeta", true}}),
      toolResult(10),
      reply(11, "The parser looks fine."),
  }));
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(2), "Review the parser", true, std::nullopt},
                                 ct::Turn{ts(11), "Asking a subagent.\nThe parser looks fine.", false, std::nullopt}));
  // isMeta excludes only user entries: an assistant entry carrying it still counts as desk
  // conversation.
  EXPECT_TRUE(ct::isDeskConversation(ct::Json::parse(assistant(1, Json::array(), nullptr, {{"isMeta", true}}))))
      << "only user entries are marked as meta";
}

// Claude Code before about 2.1.85 leaves "stop_reason" empty on every
// assistant entry and ends a turn with a system entry.
std::string system(double at, const char* subtype) {
  return Json{{"type", "system"},    {"subtype", subtype}, {"isSidechain", false},
              {"timestamp", ts(at)}, {"level", "info"},    {"isMeta", false}}
      .dump();
}
// A null stop reason means only a following system entry or an interruption can end the turn.
std::string oldAssistant(double at, Json blocks) { return assistant(at, std::move(blocks), nullptr); }
// Content as an array of text blocks, the form the interruption markers take.
std::string userBlocks(double at, const std::string& t) {
  return entry("user", at, {{"role", "user"}, {"content", Json::array({text(t)})}});
}

TEST(ClaudeTranscriptTurns, OlderVersionsEndATurnWithASystemEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> ending;
  };
  for (const auto& c : std::vector<Case>{
           {"stop hook summary only", {system(6, "stop_hook_summary")}},
           {"turn duration only", {system(6, "turn_duration")}},
           {"both", {system(6, "stop_hook_summary"), system(6.1, "turn_duration")}},
       }) {
    // The reply's stamp is that of the last assistant entry (5), not that of the system entry that
    // ends it (6).
    std::vector<std::string> lines = {
        prompt(1, "Fix the test"),
        oldAssistant(2, Json::array({text("Running it first.")})),
        oldAssistant(3, Json::array({toolUse("Bash", {{"command", "make test"}})})),
        toolResult(4),
        oldAssistant(5, Json::array({text("Fixed.")})),
    };
    // With both endings present, the second one finds no reply running and adds no turn.
    lines.insert(lines.end(), c.ending.begin(), c.ending.end());
    lines.push_back(prompt(7, "Thanks"));
    EXPECT_THAT(ct::turns(parsed(lines)), ElementsAre(ct::Turn{ts(1), "Fix the test", true, std::nullopt},
                                                      ct::Turn{ts(5), "Running it first.\nFixed.", false, std::nullopt},
                                                      ct::Turn{ts(7), "Thanks", true, std::nullopt}))
        << c.name;
  }
}

// Claude Code writes one entry per block of a message, each with the
// message's final stop reason: the reply is the whole message.
TEST(ClaudeTranscriptTurns, AMessageWrittenAsOneEntryPerBlockIsOneReply) {
  // A thinking block with a signature, which is left out of the reply text.
  const Json thinking = {{"type", "thinking"}, {"thinking", "Two parts."}, {"signature", "sig"}};
  // Each msg_A entry has end_turn, yet they form one turn. msg_B stops with tool_use, so it runs
  // on into msg_C. The attachment entry closes msg_C, so the reply at 9 is a turn of its own.
  const auto turns = ct::turns(parsed({
      prompt(1, "Explain the build"),
      assistant(2, Json::array({thinking}), "end_turn", Json::object(), "msg_A"),
      assistant(2, Json::array({text("First part.")}), "end_turn", Json::object(), "msg_A"),
      assistant(2, Json::array({text("Second part.")}), "end_turn", Json::object(), "msg_A"),
      system(3, "stop_hook_summary"),
      system(3, "turn_duration"),
      prompt(4, "And the tests?"),
      assistant(5, Json::array({text("Reading them.")}), "tool_use", Json::object(), "msg_B"),
      assistant(5, Json::array({toolUse("Read", {{"file_path", "t.cpp"}})}), "tool_use", Json::object(), "msg_B"),
      toolResult(6),
      assistant(7, Json::array({thinking}), "end_turn", Json::object(), "msg_C"),
      assistant(7, Json::array({text("They pass.")}), "end_turn", Json::object(), "msg_C"),
      entry("attachment", 8, Json::object()),  // any other entry shows the message is complete
      reply(9, "Separate message."),
  }));
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(1), "Explain the build", true, std::nullopt},
                                 ct::Turn{ts(2), "First part.\nSecond part.", false, std::nullopt},
                                 ct::Turn{ts(4), "And the tests?", true, std::nullopt},
                                 ct::Turn{ts(7), "Reading them.\nThey pass.", false, std::nullopt},
                                 ct::Turn{ts(9), "Separate message.", false, std::nullopt}));

  // The grouper used on its own shows why the end waits: after the last entry of message m,
  // another block of m could still follow.
  ct::TurnGrouper grouper;
  for (const auto& e :
       parsed({prompt(1, "Hi"), assistant(2, Json::array({text("Hello.")}), "end_turn", Json::object(), "m")}))
    grouper.add(e);
  // endPending is true and idle is false while the reply is held back. take returns only the
  // finished prompt and removes it.
  EXPECT_TRUE(grouper.endPending());
  EXPECT_FALSE(grouper.idle());
  EXPECT_THAT(grouper.take(), ElementsAre(ct::Turn{ts(1), "Hi", true, std::nullopt}));
  // finishPending closes the held reply without a further entry. This is what the monitor relies
  // on when a session stays unchanged between polls.
  grouper.finishPending();
  EXPECT_THAT(grouper.take(), ElementsAre(ct::Turn{ts(2), "Hello.", false, std::nullopt}));
  // Nothing is pending or held after the reply has been taken.
  EXPECT_TRUE(grouper.idle());
}

// Built-in commands are system entries: mirrored as typed, their output not.
TEST(ClaudeTranscriptTurns, ABuiltInCommandIsMirroredAsTyped) {
  // Built-in commands arrive as system entries with subtype local_command and their tags in
  // content.
  const auto local = [](double at, const std::string& content) {
    return Json{{"type", "system"},   {"subtype", "local_command"},
                {"content", content}, {"timestamp", ts(at)},
                {"level", "info"},    {"isMeta", false}}
        .dump();
  };
  // Empty command-args gives "/context" alone. Non-empty args are joined with a space, as in
  // "/model opus". The command's stdout and the meta prompt with its table are not mirrored.
  const auto turns = ct::turns(parsed({
      local(1,
            "<command-name>/context</command-name>\n<command-message>context</command-message>\n"
            "<command-args></command-args>"),
      local(2, "<local-command-stdout>\u001b[1mContext Usage\u001b[22m</local-command-stdout>"),
      prompt(3, "| Category | Tokens |", {{"isMeta", true}}),
      local(4, "<command-name>/model</command-name><command-args>opus</command-args>"),
  }));
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(1), "/context", true, std::nullopt},
                                 ct::Turn{ts(4), "/model opus", true, std::nullopt}));
}

// Entries of type "user" that nobody typed: mirrored as typed (a slash command,
// a shell-mode command) or not at all, and only an interruption ends the turn.
TEST(ClaudeTranscriptTurns, UserEntriesThatNobodyTyped) {
  // A background-task notification. It must neither end a running reply nor become a turn.
  const std::string notification =
      "<task-notification>\n<task-id>b1</task-id>\n<status>completed</status>\n<summary>Background command "
      "\"npm test\" completed</summary>\n</task-notification>";
  // The indentation between the tags shows that whitespace around them is tolerated.
  const std::string compact =
      "<command-name>/compact</command-name>\n            <command-message>compact</command-message>\n"
      "            <command-args></command-args>";
  // command-message comes before command-name here, so the tags are found regardless of their
  // order.
  const std::string review =
      "<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>src/main.cpp "
      "--strict</command-args>";
  // Mid-turn, the notification and the stdout prompt leave the reply running, which is why the
  // texts at 2 and 5 join. Between turns, the notification is dropped while the reply at 7 is
  // still reported.
  const auto turns = ct::turns(parsed({
      prompt(1, "Start the server"),
      assistant(2, Json::array({text("Starting it in the background.")})),
      prompt(3, notification),  // in the middle of a turn
      prompt(4, "<local-command-stdout>\u001b[2mCompacted\u001b[22m</local-command-stdout>"),
      assistant(5, Json::array({text("It is up.")}), "end_turn"),
      prompt(6, notification),  // between turns; Claude answers it by itself
      reply(7, "The tests passed."),
      prompt(8, compact),
      prompt(9, review),
      prompt(10, "<bash-input>git status</bash-input>"),
      prompt(11, "<bash-stdout>On branch main</bash-stdout><bash-stderr></bash-stderr>"),
      prompt(12, "<local-command-stderr>Unknown command</local-command-stderr>"),
      reply(13, "Reviewed."),
  }));
  // Shell-mode input is mirrored with a leading "!". Its stdout, stderr and local-command stderr
  // produce no turns.
  EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(1), "Start the server", true, std::nullopt},
                                 ct::Turn{ts(5), "Starting it in the background.\nIt is up.", false, std::nullopt},
                                 ct::Turn{ts(7), "The tests passed.", false, std::nullopt},
                                 ct::Turn{ts(8), "/compact", true, std::nullopt},
                                 ct::Turn{ts(9), "/review src/main.cpp --strict", true, std::nullopt},
                                 ct::Turn{ts(10), "!git status", true, std::nullopt},
                                 ct::Turn{ts(13), "Reviewed.", false, std::nullopt}));
}

TEST(ClaudeTranscriptTurns, AnInterruptionEndsTheTurnWithoutAReply) {
  // Both versions go through the same lines. They differ in whether the stop reason is written and
  // in which system entry follows.
  for (const bool oldVersion : {false, true}) {
    SCOPED_TRACE(oldVersion ? "stop reasons left empty" : "stop reasons written");
    // "[Request interrupted by user]" ends the first turn and drops "Starting with the lexer.".
    // The notification's answer at 3.2 is a reply of its own. The refused tool use followed by the
    // tool-use interruption leaves "Deleting the old tests." unreported.
    const auto turns = ct::turns(parsed({
        prompt(1, "Refactor the parser"),
        oldAssistant(2, Json::array({text("Starting with the lexer.")})),
        userBlocks(3, "[Request interrupted by user]"),
        prompt(3.1, "<task-notification><status>completed</status></task-notification>"),
        oldVersion ? oldAssistant(3.2, Json::array({text("The build finished.")})) : reply(3.2, "The build finished."),
        oldVersion ? system(3.3, "stop_hook_summary") : system(3.3, "turn_duration"),
        prompt(4, "Only the lexer"),
        oldAssistant(5, Json::array({text("Deleting the old tests."), toolUse("Bash", {{"command", "rm -r t"}})})),
        entry("user", 6,
              {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"},
                                         {"tool_use_id", "toolu_01"},
                                         {"is_error", true},
                                         {"content", "The user doesn't want to proceed with this tool use."}}})}}),
        userBlocks(6.1, "[Request interrupted by user for tool use]"),
        prompt(7, "Keep the tests"),
        oldVersion ? oldAssistant(8, Json::array({text("Kept them.")})) : reply(8, "Kept them."),
        oldVersion ? system(9, "turn_duration") : system(9, "stop_hook_summary"),
    }));
    // The system entries at 3.3 and 9 come after replies that have already ended, so they add no
    // turns.
    EXPECT_THAT(turns, ElementsAre(ct::Turn{ts(1), "Refactor the parser", true, std::nullopt},
                                   ct::Turn{ts(3.2), "The build finished.", false, std::nullopt},
                                   ct::Turn{ts(4), "Only the lexer", true, std::nullopt},
                                   ct::Turn{ts(7), "Keep the tests", true, std::nullopt},
                                   ct::Turn{ts(8), "Kept them.", false, std::nullopt}));
  }
}

// ---- The monitor on a home folder

class ClaudeMonitorTest : public ::testing::Test {
 protected:
  // Sessions live one level below projects: home/.claude/projects/<project>/<name>.
  fs::path session(const std::string& project, const std::string& name = "s-1.jsonl") const {
    return home.path() / ".claude" / "projects" / project / name;
  }
  // Converts a test time in seconds to a wall time relative to the virtual start. Negative values
  // give files older than the monitor's start.
  WallTime at(double seconds) const {
    return VirtualTime::defaultStart() + std::chrono::duration_cast<WallTime::duration>(Seconds(seconds));
  }
  // Writes the transcript with a modification time `seconds` after the start.
  void write(const fs::path& file, const std::vector<std::string>& lines, double modified) {
    writeBytes(file, joinLines(lines), at(modified));
  }

  // Without a TreeChanges, the monitor is given nullptr, and the tests show that each poll then
  // reads the session files directly. The callbacks record every report as one string in events.
  std::shared_ptr<TranscriptClaudeMonitor> monitor(std::shared_ptr<TreeChanges> changes = nullptr) {
    auto m = TranscriptClaudeMonitor::create(runtime, home.path(), settings, log, std::move(changes));
    m->onReply = [this](const std::string& t) { events.push_back("reply: " + t); };
    m->onUserPrompt = [this](const std::string& t) { events.push_back("prompt: " + t); };
    // d is indexed by o's index, which relies on the monitor passing one description per option. A
    // missing description appears as "label=".
    m->onQuestion = [this](const std::string& t, const std::vector<std::string>& o, const std::vector<std::string>& d) {
      std::string e = "question: " + t + " |";
      for (std::size_t i = 0; i < o.size(); ++i) e += " " + o[i] + "=" + d[i];
      events.push_back(e);
    };
    return m;
  }
  // Advances the virtual clock two seconds and runs the tasks that fall due. The tests treat each
  // call as one poll.
  void poll() { time->advance(Seconds(2)); }
  std::string storedTS() const { return settings->getString(TranscriptClaudeMonitor::kLastTSKey).value_or("<none>"); }

  // Members are initialized in declaration order. runtime needs time, and log needs home, runtime
  // and logged, so these declarations must stay in this order.
  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::vector<std::string> logged;
  std::shared_ptr<DebugLog> log =
      DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock,
                       [this](std::string_view line) { logged.push_back(logMessage(line)); });
  std::vector<std::string> events;
};

TEST_F(ClaudeMonitorTest, FirstStartTreatsTheHistoryAsReportedAndMirrorsWhatFollows) {
  const auto file = session("-home-me-app");
  // The last assistant entry has no stop reason, so at start it is not a finished turn.
  std::vector<std::string> lines = {prompt(1, "old prompt"), reply(2, "old reply"), prompt(3, "newest old prompt"),
                                    assistant(4, Json::array({text("Working on it")}))};
  // A modification time before the start makes this file existing history.
  write(file, lines, -10);
  auto m = monitor();
  m->start();
  // On first start the history counts as reported. The mark is the newest finished turn's stamp
  // (3), since the open assistant entry at 4 is not a turn yet.
  EXPECT_EQ(storedTS(), ts(3)) << "the newest turn of the history";
  EXPECT_THAT(logged, ElementsAre("ClaudeMonitor: watching Claude conversation (continuous)"));
  poll();
  EXPECT_THAT(events, IsEmpty());

  // Finishing the reply joins the text held from before the start with the new block.
  lines.push_back(assistant(5, Json::array({text("and done.")}), "end_turn"));
  lines.push_back(prompt(6, "Thanks \u2014 now ship it \U0001F680"));
  write(file, lines, 6);
  poll();
  EXPECT_THAT(events, ElementsAre("reply: Working on it\nand done.", "prompt: Thanks \u2014 now ship it \U0001F680"));
  // Lengths count characters, not bytes. "Working on it\nand done." is 13 + 1 + 9 = 23, and the
  // prompt is 7 + 1 + 13 + 1 = 22, with the dash and the emoji each counting once.
  EXPECT_THAT(logged, Contains("ClaudeMonitor: new reply (23 chars) \u2192 mirroring"));
  EXPECT_THAT(logged, Contains("ClaudeMonitor: new user prompt (22 chars) \u2192 mirroring"));
  EXPECT_EQ(storedTS(), ts(6));

  // A second start neither logs again nor reports again, even after the file is touched.
  m->start();  // a second start changes nothing
  write(file, lines, 8);
  poll();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "ClaudeMonitor: watching Claude conversation (continuous)"), 1);
}

// Without any history the start time is the mark; it must sort against
// Claude's millisecond stamps, so a reply half a second later counts.
TEST_F(ClaudeMonitorTest, FirstStartTakesTheHistoryFromTheNewestOfManySessions) {
  // Forty sessions in eight projects, written in a shuffled order; the newest
  // file holds older stamps than several others: the file's age decides.
  for (int i = 0; i < 40; ++i) {
    // Because 17 and 40 share no factor, the 40 files get 40 distinct times. (7 × 17) % 40 = 39 is
    // the largest, so file 7 is the newest at -61.
    const double modified = -100 + (i * 17) % 40;  // -61 (i = 7) is the newest
    // File 7 holds the oldest stamps (20 and 21), while every other file holds 40 + i and later.
    // If the stamps decided, a different file would win.
    const double stamp = i == 7 ? 20 : 40 + i;
    write(session("-home-me-p" + std::to_string(i % 8), "s-" + std::to_string(i) + ".jsonl"),
          {prompt(stamp, "prompt " + std::to_string(i)), reply(stamp + 1, "reply " + std::to_string(i))}, modified);
  }
  auto m = monitor();
  m->start();
  // The mark is the newest turn (21) of the newest file, not the largest stamp across all files.
  EXPECT_EQ(storedTS(), ts(21));
}

TEST_F(ClaudeMonitorTest, FirstStartWithoutHistoryMarksTheCurrentTime) {
  auto m = monitor();
  m->start();
  // With no history, the mark is the virtual clock's start written at millisecond precision. A
  // reply 0.5 s later therefore sorts after it.
  EXPECT_EQ(storedTS(), "2026-01-01T00:00:00.000Z");
  // The projects folder does not exist yet, and the poll neither reports nor fails.
  poll();  // no projects folder yet: nothing, silently
  // The reply at -30 is older than the mark and is skipped. The one at 0.5 is newer and is
  // reported.
  write(session("p"), {reply(-30, "before the start"), reply(0.5, "half a second after")}, 3);
  poll();
  // The first poll leaves the reply's end pending. The second finds the file unchanged and
  // finishes it.
  poll();  // unchanged: the last reply's message is complete
  EXPECT_THAT(events, ElementsAre("reply: half a second after"));
}

TEST_F(ClaudeMonitorTest, AQuestionIsReportedAfterTheTextBeforeIt) {
  // A mark at the start makes every turn in the file new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const Json input = {
      {"questions",
       Json::array(
           {{{"question", "Which database?"},
             {"options", options({{"SQLite", "embedded"}, {"Postgres", nullptr}, {"MySQL", "widely hosted"}})}}})}};
  write(session("p"),
        {prompt(1, "Set up storage"), assistant(2, Json::array({text("One choice first.")})),
         assistant(3, Json::array({toolUse("AskUserQuestion", input)}), "tool_use")},
        5);
  auto m = monitor();
  m->start();
  poll();
  // The text before the questionnaire is reported as its own reply first, then the question.
  EXPECT_THAT(events, ElementsAre("prompt: Set up storage", "reply: One choice first.",
                                  "question: Which database? | SQLite=embedded Postgres= MySQL=widely hosted"));
  EXPECT_THAT(logged, Contains("ClaudeMonitor: questionnaire (3 options) \u2192 phone popup"));
  // The question's turn (3) becomes the stored mark.
  EXPECT_EQ(storedTS(), ts(3));
}

TEST_F(ClaudeMonitorTest, SessionsAreTheFilesOneLevelDownAndEachIsFollowedFromWhereItStopped) {
  // The mark equals the reply's stamp, to test the boundary.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(10));
  const auto older = session("-home-me-app", "a.jsonl");
  write(older, {prompt(5, "old"), reply(10, "already reported")}, 10);
  auto m = monitor();
  m->start();
  poll();
  // A turn is reported only if its stamp is strictly later than the mark.
  EXPECT_THAT(events, IsEmpty()) << "a turn stamped exactly lastTS is not reported again";

  // The upper-case extension still makes this a session file.
  const auto newer = session("-home-me-lib", "b.JSONL");
  // The turn_duration entry ends the reply in the same poll, with no wait for a further entry.
  write(newer, {prompt(20, "in the new session"), reply(21, "new session reply"), system(21.5, "turn_duration")}, 20);
  // Neither a session's subagents, hidden folders nor other extensions are sessions.
  write(session("-home-me-lib", "b/subagents/agent-1.jsonl"),
        {prompt(30, "deeper", {{"isSidechain", true}}), reply(31, "subagent reply")}, 40);
  // A folder whose name starts with a dot is not walked.
  write(session(".hidden", "c.jsonl"), {prompt(30, "hidden")}, 40);
  write(session("-home-me-lib", "notes.json"), {prompt(30, "json")}, 40);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: in the new session", "reply: new session reply"));
  // The active session is the one just written. The subagent file is newer still but is not a
  // session.
  EXPECT_EQ(m->activeSessionFile(), newer);

  // The old session written again: every turn after what was read counts,
  // whatever its stamp.
  write(older, {prompt(5, "old"), reply(10, "already reported"), prompt(15, "late but older"), prompt(25, "later")},
        50);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: in the new session", "reply: new session reply", "prompt: late but older",
                                  "prompt: later"));
  // The mark follows the newest reported stamp, 25.
  EXPECT_EQ(storedTS(), ts(25));
}

// Two terminals at once: the session that is not the newest is mirrored too.
TEST_F(ClaudeMonitorTest, TwoSessionsWrittenAlternatelyAreBothMirrored) {
  // The mark at 0 makes both sessions' turns new from the start.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto left = session("-home-me-app", "left.jsonl");
  const auto right = session("-home-me-lib", "right.jsonl");
  std::vector<std::string> l = {prompt(1, "left one")};
  std::vector<std::string> r = {prompt(2, "right one")};
  write(left, l, 1);
  write(right, r, 2);
  auto m = monitor();
  m->start();
  poll();
  // The left reply is stamped 5, later than the right's 3, but is written while the right's reply
  // is still unfinished.
  l.push_back(reply(5, "left reply"));  // written after the right session's newer turn
  l.push_back(system(5.5, "turn_duration"));
  write(left, l, 5);
  r.push_back(assistant(3, Json::array({text("right, part one")})));
  write(right, r, 3);
  // This poll reports only the left reply. The right assistant entry has no stop reason, so its
  // reply stays open.
  poll();
  r.push_back(reply(7, "right reply"));
  r.push_back(system(7.5, "turn_duration"));
  write(right, r, 7);
  l.push_back(prompt(6, "left two"));
  write(left, l, 6);
  // Each session keeps its own running reply. The right's "part one" joins the reply finished at
  // 7, and the left's new prompt is reported in the same poll.
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: left one", "prompt: right one", "reply: left reply", "prompt: left two",
                                  "reply: right, part one\nright reply"));
}

// An entry may carry an earlier stamp than the line before it: reading goes by
// position, not by stamp.
TEST_F(ClaudeMonitorTest, AnEarlierStampLaterInTheFileIsNeitherDroppedNorReplayed) {
  // The mark at 0 lets both turns of the first write be reported.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto file = session("p");
  std::vector<std::string> lines = {prompt(10, "Deploy"), reply(12, "Deployed."), system(12.5, "turn_duration")};
  write(file, lines, 12);
  auto m = monitor();
  m->start();
  poll();
  lines.push_back(prompt(20, "And the docs?"));
  // The reply's stamp (19.5) is earlier than the prompt above it (20), and it is still reported,
  // after that prompt.
  lines.push_back(reply(19.5, "The docs are deployed too."));
  lines.push_back(system(19.6, "turn_duration"));
  write(file, lines, 21);
  poll();
  // Only the modification time changes. The stored offset is already at the end, so nothing is
  // read again.
  write(file, lines, 22);  // touched again: nothing new
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Deploy", "reply: Deployed.", "prompt: And the docs?",
                                  "reply: The docs are deployed too."));
}

// A reply's last entry may be all there is at a poll: the reply waits for
// the next entry, or for a poll that finds the session unchanged, and is
// reported once, whole.
TEST_F(ClaudeMonitorTest, AReplyWhoseMessageMayGoOnIsReportedWholeOnce) {
  // The mark at 0 makes the prompt and the reply new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto file = session("p");
  // An end_turn entry with an explicit id. Another block of msg_A may follow, so its end is
  // pending.
  std::vector<std::string> lines = {prompt(1, "Plan it"), assistant(2, Json::array({text("Step one.")}), "end_turn",
                                                                    Json::object(), "msg_A")};
  write(file, lines, 2);
  auto m = monitor();
  m->start();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it"));
  lines.push_back(assistant(2, Json::array({text("Step two.")}), "end_turn", Json::object(), "msg_A"));
  write(file, lines, 3);
  poll();
  // The new block shares msg_A, so the message may still go on and the end stays pending.
  EXPECT_THAT(events, ElementsAre("prompt: Plan it")) << "its message may still go on";
  poll();  // unchanged since: the reply is complete
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Step one.\nStep two."));
  // The turn_duration entry after an already reported reply adds nothing, and the prompt is
  // reported once.
  lines.push_back(system(4, "turn_duration"));
  lines.push_back(prompt(5, "Go"));
  write(file, lines, 5);
  poll();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Step one.\nStep two.", "prompt: Go"));

  // Two messages that each end a turn, one after the other (Claude answering a
  // background task by itself): each reported once.
  lines.push_back(reply(6, "Going."));
  lines.push_back(reply(7, "Gone."));
  write(file, lines, 7);
  poll();
  poll();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Step one.\nStep two.", "prompt: Go", "reply: Going.",
                                  "reply: Gone."));
}

// A poll while the projects tree has not changed reads no file: what was
// written behind the watcher's back stays unseen until a change is reported.
// A reply whose end was pending is still ended by the next poll.
TEST_F(ClaudeMonitorTest, TheFirstPollDoesNotWalkATreeUnchangedSinceTheStart) {
  // The mark at 5 is newer than every turn, so start records the file as fully read.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(5));
  const auto file = session("p");
  std::vector<std::string> lines = {prompt(1, "Old"), reply(2, "Old reply.")};
  write(file, lines, 2);  // nothing after the floor: start() notes it as read
  // A tree whose changes the test reports by hand through change and changeFolders.
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(tree);
  m->start();
  lines.push_back(prompt(6, "Written but not reported"));
  write(file, lines, 6);
  // The walk done at start stands in for the first poll's, and no change has been reported, so the
  // new line stays unseen.
  poll();
  EXPECT_THAT(events, IsEmpty()) << "the start's walk stands for the first poll's";
  // change() reports the whole tree as changed, and the next poll reads from the stored offset.
  tree->change();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Written but not reported"));
}

TEST_F(ClaudeMonitorTest, AnUnchangedTreeIsNotReadAndAReportedChangeIs) {
  // The mark at 0 makes every turn in this test new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto file = session("p");
  std::vector<std::string> lines = {prompt(1, "Plan it")};
  write(file, lines, 1);
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(tree);
  m->start();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it"));

  lines.push_back(reply(2, "Planned."));
  write(file, lines, 2);
  poll();
  // Two polls without a reported change read nothing, so even the reply's pending end never
  // begins.
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it")) << "no change reported: nothing read";
  tree->change();
  poll();
  // The first poll after the change reads the reply and holds its end. The second poll finishes it
  // without any new change.
  poll();  // the reply's end is pending at the first
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Planned."));

  lines.push_back(prompt(3, "Go on"));
  // msg_A ends with end_turn, but another block of it could follow, so it waits one poll.
  lines.push_back(assistant(4, Json::array({text("Step one.")}), "end_turn", Json::object(), "msg_A"));
  write(file, lines, 4);
  tree->change();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Planned.", "prompt: Go on"));
  // No change has been reported, yet the pending reply is still finished by this poll.
  poll();  // unchanged since: the reply is complete
  EXPECT_THAT(events, ElementsAre("prompt: Plan it", "reply: Planned.", "prompt: Go on", "reply: Step one."));
  poll();
  EXPECT_EQ(events.size(), 4u);
}

// When the tree names the folders that changed, only those are read: a change
// elsewhere waits for its folder to be named, or for a change of everything.
TEST_F(ClaudeMonitorTest, OnlyTheFoldersNamedAsChangedAreRead) {
  // The mark at 0 makes every turn in this test new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto projects = home.path() / ".claude" / "projects";
  const auto a = session("a"), b = session("b");
  std::vector<std::string> linesA = {prompt(1, "A1")}, linesB = {prompt(1, "B1")};
  write(a, linesA, 1);
  // b is written later (1.5), and the first poll reports a's prompt before b's.
  write(b, linesB, 1.5);
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(tree);
  m->start();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A1", "prompt: B1"));
  events.clear();

  linesA.push_back(prompt(2, "A2"));
  write(a, linesA, 2);
  linesB.push_back(prompt(3, "B2"));
  write(b, linesB, 3);
  // Only folder a is named, so b's new line waits.
  tree->changeFolders({projects / "a"});
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A2")) << "b is not read";
  // A trailing separator still names folder b.
  tree->changeFolders({projects / "b" / ""});
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A2", "prompt: B2")) << "any spelling of the folder";
  events.clear();

  // A reply whose end is pending in a is ended while only b changes.
  linesA.push_back(reply(4, "Done in A."));
  write(a, linesA, 4);
  // The reply in a is read and its end held. It is not reported in this poll.
  tree->changeFolders({projects / "a"});
  poll();
  EXPECT_THAT(events, IsEmpty()) << "the reply's end is pending";
  linesB.push_back(prompt(5, "B3"));
  write(b, linesB, 5);
  tree->changeFolders({projects / "b"});
  poll();
  // A poll triggered by b's folder also finishes a's pending reply, and reports it before b's new
  // prompt.
  EXPECT_THAT(events, ElementsAre("reply: Done in A.", "prompt: B3"));
  events.clear();

  // A session removed from a named folder and a new one there; folders
  // outside the projects' own are no sessions' folders.
  fs::remove(a);
  write(session("a", "s-2.jsonl"), {prompt(6, "A new session")}, 6);
  write(projects / "a" / "deep" / "x.jsonl", {prompt(6, "not a session")}, 6);
  // Naming the projects folder itself, the home folder, or a folder below a project does not make
  // x.jsonl a session. Only s-2 in a is new.
  tree->changeFolders({projects / "a", projects / "a" / "deep", projects, home.path()});
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A new session"));
  events.clear();

  // A change of everything (events lost, the watch set up again) reads every folder.
  linesB.push_back(prompt(7, "B4"));
  write(b, linesB, 7);
  write(session("c"), {prompt(7, "C1")}, 7);
  // Without any folder named, b's and c's new lines are not read.
  poll();
  EXPECT_THAT(events, IsEmpty()) << "nothing named";
  // A change of everything reads every project folder, including c, which appeared unnamed.
  tree->change();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: B4", "prompt: C1"));
  events.clear();
  // The recreated file is read from its beginning and not from the old offset, so "A back" is
  // reported.
  write(a, {prompt(8, "A back")}, 8);
  tree->changeFolders({projects / "a"});
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A back")) << "a session file that comes back is new as a whole";
}

// With the real watcher, a line added in one project after another is
// mirrored, and so is a session in a project folder made meanwhile.
TEST_F(ClaudeMonitorTest, WithTheTreeWatchedByFolderEveryChangeIsMirroredOnce) {
  // The mark at 0 makes every turn in this test new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto projects = home.path() / ".claude" / "projects";
  std::vector<std::string> linesA = {prompt(1, "A1")}, linesB = {prompt(1, "B1")};
  write(session("a"), linesA, 1);
  write(session("b"), linesB, 1.5);
  // A real watcher on the projects folder replaces the fake. It reports changes by folder.
  auto m = monitor(std::make_shared<InotifyTreeWatcher>(projects));
  m->start();
  poll();
  // Even values of i write to a and odd values to b, so each poll sees a change in the project
  // other than the last.
  for (int i = 2; i < 6; ++i) {
    auto& lines = i % 2 ? linesB : linesA;
    lines.push_back(prompt(i, "line " + std::to_string(i)));
    write(session(i % 2 ? "b" : "a"), lines, i);
    poll();
  }
  // Folder c is created after the watch was set up and must still be picked up.
  write(session("c"), {prompt(7, "in a new project")}, 7);
  poll();
  linesA.push_back(prompt(8, "last"));
  write(session("a"), linesA, 8);
  poll();
  // The last poll runs with no further writes.
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: A1", "prompt: B1", "prompt: line 2", "prompt: line 3", "prompt: line 4",
                                  "prompt: line 5", "prompt: in a new project", "prompt: last"));
}

// With the real watcher on a tree that does not exist at the start, a session
// created later and every line added to it are mirrored once.
TEST_F(ClaudeMonitorTest, WithTheTreeWatchedEveryChangeIsMirroredOnce) {
  // The mark at 0 makes every turn in this test new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  // The projects folder does not exist yet when the watcher is created.
  auto m = monitor(std::make_shared<InotifyTreeWatcher>(home.path() / ".claude" / "projects"));
  m->start();
  poll();
  const auto file = session("-home-me-app");
  std::vector<std::string> lines = {prompt(3, "Hello")};
  write(file, lines, 3);
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Hello"));
  lines.push_back(reply(5, "Hi."));
  write(file, lines, 5);
  poll();
  // The reply at 5 is finished only by this second poll.
  poll();
  const auto second = session("-home-me-lib", "s-2.jsonl");
  write(second, {prompt(7, "Other project")}, 7);
  poll();
  // The second poll lets a pending end settle, so the count shows nothing is reported twice.
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Hello", "reply: Hi.", "prompt: Other project"));
}

// Progress is kept per session across a restart: turns written while the
// program was not running are mirrored once, in every session, new ones too.
TEST_F(ClaudeMonitorTest, EachSessionGoesOnAfterARestart) {
  // The mark at 0 makes every turn of both sessions new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto a = session("-home-me-app", "a.jsonl");
  const auto b = session("-home-me-lib", "b.jsonl");
  std::vector<std::string> la = {prompt(1, "a1"), reply(2, "a1 reply"), system(2.5, "turn_duration")};
  // b ends in an assistant entry without a stop reason, so its reply stays open when the first
  // monitor stops.
  std::vector<std::string> lb = {prompt(3, "b1"), assistant(4, Json::array({text("b1 half")}))};
  write(a, la, 2);
  write(b, lb, 4);
  auto first = monitor();
  first->start();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: a1", "reply: a1 reply", "prompt: b1"));
  // Offsets are stored as JSON under "offsets", keyed by each session's path string.
  const auto stored = Json::parse(settings->getString(TranscriptClaudeMonitor::kSessionsKey).value_or("{}"));
  EXPECT_EQ(stored["offsets"][a.string()], fs::file_size(a));
  // b's stored offset stops before the open reply, so the next monitor reads that reply again and
  // can join it with its end.
  EXPECT_LT(stored["offsets"][b.string()], fs::file_size(b)) << "the half-written reply is read again";
  first.reset();
  // Destroying the monitor and draining the clock leaves no poll of the first monitor to run
  // alongside the second.
  time->runUntilIdle();

  events.clear();
  time->advance(Seconds(30));  // not running meanwhile
  lb.push_back(reply(40, "b1 done"));
  lb.push_back(system(40.5, "turn_duration"));
  write(b, lb, 40);
  write(session("-home-me-new", "c.jsonl"), {prompt(41, "c1"), reply(42, "c1 reply"), system(42.5, "turn_duration")},
        42);
  auto second = monitor();
  second->start();
  poll();
  // b's reply joins the text read before the restart with the new end. The new session c is read
  // whole, since its turns are newer than the mark.
  EXPECT_THAT(events, ElementsAre("reply: b1 half\nb1 done", "prompt: c1", "reply: c1 reply"));
  poll();
  // a's offset is already at its size, so touching it reports nothing.
  write(a, la, 50);  // touched without new lines
  poll();
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(ClaudeMonitorTest, LastReportedTurnSurvivesANewMonitor) {
  // The mark at 60 sits between the prompt (30) and the reply (90).
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(60));
  const auto file = session("p");
  write(file,
        {prompt(30, "from the previous run"), reply(90, "written while not running"), system(91, "turn_duration")},
        100);
  auto first = monitor();
  first->start();
  poll();
  // The prompt at 30 is older than the mark and is left out, even though the file is new to the
  // monitor.
  EXPECT_THAT(events, ElementsAre("reply: written while not running"));
  EXPECT_EQ(storedTS(), ts(90));
  first.reset();
  time->runUntilIdle();
  // No task remains queued on the clock after the monitor is gone.
  EXPECT_EQ(time->pendingTasks(), 0u) << "a destroyed monitor stops polling";

  events.clear();
  auto second = monitor();
  second->start();
  poll();
  // The mark (90) and the stored offsets carry over, so nothing is reported again.
  EXPECT_THAT(events, IsEmpty());
  write(file,
        {prompt(30, "from the previous run"), reply(90, "written while not running"), system(91, "turn_duration"),
         prompt(120, "next")},
        120);
  poll();
  // The rewritten file has the same first lines, and only the added prompt is reported.
  EXPECT_THAT(events, ElementsAre("prompt: next"));
}

// The tool writes a line in pieces: a line that does not parse yet is read
// again at the next change and reported once.
TEST_F(ClaudeMonitorTest, AHalfWrittenLastLineIsReadAgainAndReportedOnce) {
  // The mark at 0 makes every turn in this test new.
  settings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
  const auto file = session("p");
  const std::string head = joinLines({prompt(1, "Explain"), assistant(2, Json::array({text("It works")}))});
  const auto last = assistant(3, Json::array({text("like this.")}), "end_turn");
  // The file ends with half of the last line, which does not parse and must not move the offset
  // past the start of that line.
  writeBytes(file, head + last.substr(0, last.size() / 2), at(3));
  auto m = monitor();
  m->start();
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain"));

  // The completed line now parses, but its end_turn may be followed by more blocks of its message,
  // so the reply waits.
  writeBytes(file, head + last, at(4));  // complete, without its line break yet
  poll();
  // The next line appears, still half-written. The complete line before it closes the reply.
  writeBytes(file, head + last + "\n" + prompt(5, "Next").substr(0, 20), at(5));
  poll();
  // Only now does the prompt parse. It is reported once, like the reply.
  writeBytes(file, head + last + "\n" + prompt(5, "Next") + "\n", at(6));
  poll();
  EXPECT_THAT(events, ElementsAre("prompt: Explain", "reply: It works\nlike this.", "prompt: Next"));
}

// A transcript over 1,000,000 bytes is read from its tail, wherever the cut
// falls: in ASCII text or inside a multi-byte character.
TEST_F(ClaudeMonitorTest, ALargeTranscriptIsReadFromItsTailWhereverTheCutFalls) {
  // character is the one repeated in the long line, and its size sets where the cut may fall
  // inside the line.
  struct Case {
    const char* name;
    std::string character;
  };
  for (const auto& c : std::vector<Case>{{"ASCII", "x"}, {"two-byte", "\u00E9"}, {"four-byte", "\U0001F600"}}) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    auto caseSettings = std::make_shared<MemorySettingsStore>();
    // The mark at 0 makes any turn newer than 0 eligible, including the one outside the tail.
    caseSettings->setString(TranscriptClaudeMonitor::kLastTSKey, ts(0));
    // Head: a prompt newer than lastTS that lies outside the tail. Then a long
    // reply line that the cut splits, then the lines the tail must show.
    const std::string head = joinLines({prompt(10, "outside the tail"), toolResult(11)});
    // A minimal assistant entry without the ignored envelope keys. Its text is long enough that
    // the tail starts inside it.
    const std::string runPrefix =
        R"({"type":"assistant","timestamp":")" + ts(12) + R"(","message":{"content":[{"type":"text","text":")";
    const std::size_t k = c.character.size();
    // count keeps the run at about 1,100,000 bytes whatever k is: 1,100,000 characters of 1 byte,
    // 550,000 of 2, or 275,000 of 4.
    const std::size_t count = 1'100'000 / k;
    std::string run;
    for (std::size_t i = 0; i < count; ++i) run += c.character;
    const std::string runLine = runPrefix + run + R"("}],"stop_reason":"end_turn"}})" + "\n";
    std::string after =
        joinLines({prompt(20, "inside the tail"), reply(21, "tail reply"), system(22, "turn_duration")});
    // Pad the last line (JSON allows trailing blanks) until the cut lands on the
    // second byte of a character.
    // Offset of the first byte read (file size - 1,000,000) within the run.
    const auto cutInRun = [&] { return runLine.size() + after.size() - 1'000'000 - runPrefix.size(); };
    while (k > 1 && cutInRun() % k != 1) after.insert(after.size() - 1, " ");
    const auto bytes = head + runLine + after;
    ASSERT_GT(bytes.size(), 1'000'000u);
    ASSERT_LT(cutInRun(), run.size());
    if (k > 1) {
      // A byte of the form 10xxxxxx continues a UTF-8 sequence, confirming that the first byte
      // read is inside a character.
      ASSERT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 1'000'000]) & 0xC0, 0x80);
    }
    writeBytes(caseHome.path() / ".claude/projects/p/big.jsonl", bytes, at(30));

    std::vector<std::string> seen;
    // No TreeChanges is passed, and onQuestion is left unset, since no questions are written here.
    auto m = TranscriptClaudeMonitor::create(runtime, caseHome.path(), caseSettings, log);
    m->onReply = [&](const std::string& t) { seen.push_back("reply: " + t); };
    m->onUserPrompt = [&](const std::string& t) { seen.push_back("prompt: " + t); };
    m->start();
    poll();
    // The cut reply line (12) is dropped as the tail's first piece. Only the turns whose lines lie
    // entirely inside the tail are reported.
    EXPECT_THAT(seen, ElementsAre("prompt: inside the tail", "reply: tail reply"));
  }
}

}  // namespace
}  // namespace deskwave::testing
