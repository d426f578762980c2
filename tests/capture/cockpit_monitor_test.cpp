/*
 * Tests the turn-text readers and TranscriptCockpitMonitor against Claude- and Cursor-format
 * transcript lines built here as JSON strings. The pure functions get case tables checked both
 * from raw bytes and from parsed entries. The monitor tests write transcripts with chosen
 * modification times into a temporary home, advance virtual time two seconds per poll and record
 * every value posted through onPartial. They then assert on that sequence of posts.
 * FakeTreeChanges decides when the tree counts as changed, and CursorStateWriter supplies Cursor's
 * composer database.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/claude_transcript.h"
#include "capture/cursor_db_reader.h"
#include "capture/transcript_cockpit_monitor.h"
#include "cursor_state_fixture.h"
#include "platform/runtime/virtual_time.h"
#include "support/fake_tree_changes.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
namespace ct = claude_transcript;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Partial = std::optional<std::string>;

// ---- Entries in both tools' formats

Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// A thinking block; the "thinking keeps the turn running" case shows that an end_turn entry
// carrying one still leaves its text showing.
const Json kThinking = {{"type", "thinking"}, {"thinking", "..."}};
// The fixed id toolu_01 matches the tool_use_id that claudeToolResult answers with, so a call and
// its result pair up.
Json toolUse(const std::string& name) {
  return {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", name}, {"input", {{"command", "ls"}}}};
}

// Builds one Claude Code entry: the type doubles as the message role, isSidechain is false, the
// timestamp is fixed and stop_reason is JSON null unless stop is given.
std::string claude(const std::string& type, Json content, const char* stop = nullptr, Json extra = Json::object()) {
  Json e = {{"type", type},
            {"isSidechain", false},
            {"timestamp", "2026-01-01T00:00:01.000Z"},
            {"message",
             {{"role", type}, {"content", std::move(content)}, {"stop_reason", stop ? Json(stop) : Json()}}}};
  // update merges extra at the top level and overwrites equal keys, so passing {"isSidechain":
  // true} turns the entry into a subagent's, and {"isMeta": true} adds a flag.
  e.update(extra);
  return e.dump();
}
std::string claudeSays(const std::string& t, const char* stop = nullptr) {
  return claude("assistant", Json::array({text(t)}), stop);
}
// A typed prompt carries plain string content rather than a block array; the tests also pass
// tag-wrapped texts through it to stand for entries nobody typed.
std::string claudePrompt(const std::string& t) { return claude("user", t); }
std::string claudeToolResult() {
  return claude("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_01"}, {"content", "ok"}}}));
}
// A Cursor entry has a top-level role, no type and no stop_reason, with content nested under
// message.
std::string cursor(const std::string& role, Json content) {
  return Json{{"role", role}, {"message", {{"content", std::move(content)}}}}.dump();
}
std::string cursorSays(const std::string& t) { return cursor("assistant", Json::array({text(t)})); }
// Cursor wraps the typed text in user_query tags inside a text block.
std::string cursorPrompt(const std::string& t) {
  return cursor("user", Json::array({text("<user_query>" + t + "</user_query>")}));
}

// Every line, the last included, ends in a newline, so the bytes read as complete JSONL; an empty
// list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Sets both access and modification time to the given instant, so the monitor's newest-file choice
// and Cursor's idle rule see controlled times instead of the real clock.
void writeFile(const fs::path& file, const std::string& bytes, WallTime modified) {
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before utimensat
  // runs; writing after the time is set would move the modification time again.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  // Splits nanoseconds into whole seconds and the remainder, e.g. 12.5e9 ns gives tv_sec 12 and
  // tv_nsec 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // ASSERT_EQ in a void helper only returns from writeFile; the calling test still records the
  // failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// ---- The running turn's text

TEST(ActivityComputation, RunningTurnTextOfEachTool) {
  struct Case {
    const char* name;
    ct::Dialect dialect;
    std::vector<std::string> lines;
    Partial expected;
  };
  // Merged into claude entries to mark them as a subagent's.
  const Json sidechain = {{"isSidechain", true}};
  // An expected nullopt means no turn is running or the running turn has nothing to show yet.
  const std::vector<Case> cases = {
      {"Claude: end_turn ends the turn",
       ct::Dialect::claude,
       {claudePrompt("go"), claudeSays("Working"), claudeSays("Done.", "end_turn")},
       std::nullopt},
      {"Claude: end_turn without text ends the turn too",
       ct::Dialect::claude,
       {claudePrompt("go"), claudeSays("Working"), claude("assistant", Json::array(), "end_turn")},
       std::nullopt},
      {"Claude: a tool call keeps the turn running, even with text",
       ct::Dialect::claude,
       {claudeSays("old reply", "end_turn"), claudePrompt("go"), claudeSays("Reading the files."),
        claude("assistant", Json::array({text("  Let me check.  "), toolUse("Bash")}), "end_turn")},
       "Reading the files.\nLet me check."},
      {"Claude: a tool result keeps the collected text",
       ct::Dialect::claude,
       {claudePrompt("go"), claudeSays("Reading."), claude("assistant", Json::array({toolUse("Read")})),
        claudeToolResult()},
       "Reading."},
      {"Claude: thinking keeps the turn running",
       ct::Dialect::claude,
       {claudePrompt("go"), claude("assistant", Json::array({kThinking, text("Plan")}), "end_turn")},
       "Plan"},
      {"Claude: a prompt alone runs a turn with nothing to show",
       ct::Dialect::claude,
       {claudePrompt("go")},
       std::nullopt},
      {"Claude: [REDACTED] blocks never show",
       ct::Dialect::claude,
       {claudePrompt("go"), claudeSays(" [REDACTED]\n"), claudeSays("Visible [REDACTED]part")},
       "Visible part"},
      {"Claude: a typed prompt forgets an abandoned turn's text",
       ct::Dialect::claude,
       {claudePrompt("first"), claudeSays("abandoned half-answer"), claudePrompt("second"),
        claude("assistant", Json::array({toolUse("Bash")}))},
       std::nullopt},
      {"Claude: a subagent's text is not the reply",
       ct::Dialect::claude,
       {claudePrompt("review"), claudeSays("Asking a subagent."), claude("assistant", Json::array({toolUse("Task")})),
        claude("user", "review the parser", nullptr, sidechain),
        claude("assistant", Json::array({text("Subagent notes")}), nullptr, sidechain),
        claude("assistant", Json::array({text("Subagent done")}), "end_turn", sidechain)},
       "Asking a subagent."},
      {"Claude: meta user entries change nothing",
       ct::Dialect::claude,
       {claudePrompt("go"), claudeSays("Step one."),
        claude("user", Json::array({text("caveat")}), nullptr, {{"isMeta", true}})},
       "Step one."},
      {"Claude: entries are read by their type, not a role",
       ct::Dialect::claude,
       {cursorPrompt("go"), cursorSays("cursor text")},
       std::nullopt},
      {"Cursor: assistant texts since the last prompt",
       ct::Dialect::cursor,
       {cursorPrompt("one"), cursorSays("old"), cursorPrompt("two"), cursorSays("First,"), cursorSays("then.")},
       "First,\nthen."},
      {"Cursor: no entry ends a turn",
       ct::Dialect::cursor,
       {cursorPrompt("go"),
        Json{{"role", "assistant"},
             {"message", {{"content", Json::array({text("All done")})}, {"stop_reason", "end_turn"}}}}
            .dump()},
       "All done"},
      {"Cursor: a new prompt clears the text",
       ct::Dialect::cursor,
       {cursorPrompt("one"), cursorSays("answer"), cursorPrompt("two")},
       std::nullopt},
      {"Cursor: entries are read by their role",
       ct::Dialect::cursor,
       {claudePrompt("go"), claudeSays("claude text")},
       std::nullopt},
      {"Malformed lines are skipped",
       ct::Dialect::cursor,
       {cursorPrompt("go"), "{\"role\":\"assistant\",", "[]", cursorSays("kept"), "{\"role\":7}"},
       "kept"},
  };
  // Each case runs through both paths, raw bytes split by tailLines and entries parsed line by
  // line, and both must give the same expectation.
  for (const auto& c : cases) {
    const auto bytes = joinLines(c.lines);
    EXPECT_EQ(ct::runningTurnTextFromLines(c.dialect, ct::tailLines(bytes, false)), c.expected) << c.name;
    std::vector<ct::Json> entries;
    // Only lines that parseEntry accepts are kept, mirroring what the raw-line path does with
    // malformed lines.
    for (const auto& l : c.lines)
      if (auto e = ct::parseEntry(l)) entries.push_back(std::move(*e));
    EXPECT_EQ(ct::runningTurnText(c.dialect, entries), c.expected) << c.name << " (parsed entries)";
  }
}

// Claude Code's entries that end a turn in older versions, stop it, or were
// not typed by anybody.
TEST(ActivityComputation, ClaudeCodeTurnEndsAndEntriesNobodyTyped) {
  // A Claude system entry has a subtype and a timestamp but no message.
  const auto system = [](const char* subtype) {
    return Json{{"type", "system"}, {"subtype", subtype}, {"timestamp", "2026-01-01T00:00:02.000Z"}}.dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Partial expected;
  };
  const std::vector<Case> cases = {
      {"a stop-hook summary ends the turn",
       {claudePrompt("go"), claudeSays("Done."), system("stop_hook_summary")},
       std::nullopt},
      {"a turn duration ends the turn",
       {claudePrompt("go"), claudeSays("Done."), system("turn_duration")},
       std::nullopt},
      {"other system entries do not",
       {claudePrompt("go"), claudeSays("Working."), system("informational")},
       "Working."},
      {"an interruption ends the turn",
       {claudePrompt("go"), claudeSays("Working."),
        claude("user", Json::array({text("[Request interrupted by user]")}))},
       std::nullopt},
      {"an interrupted tool call ends the turn",
       {claudePrompt("go"), claude("assistant", Json::array({text("Deleting."), toolUse("Bash")})),
        claude("user", Json::array({text("[Request interrupted by user for tool use]")}))},
       std::nullopt},
      {"a task notification keeps the turn's text",
       {claudePrompt("go"), claudeSays("Started the server."),
        claudePrompt("<task-notification><status>completed</status></task-notification>")},
       "Started the server."},
      {"command output and shell mode keep the turn's text",
       {claudePrompt("go"), claudeSays("Looking."), claudePrompt("<local-command-stdout>ok</local-command-stdout>"),
        claudePrompt("<bash-input>ls</bash-input>"), claudePrompt("<bash-stdout>a.txt</bash-stdout>")},
       "Looking."},
      {"a slash command neither ends nor resets a turn",
       {claudePrompt("go"), claudeSays("Working."), claudePrompt("<command-name>/cost</command-name>")},
       "Working."},
  };
  // Only the raw-line path is checked for these Claude-only entries.
  for (const auto& c : cases) {
    const auto bytes = joinLines(c.lines);
    EXPECT_EQ(ct::runningTurnTextFromLines(ct::Dialect::claude, ct::tailLines(bytes, false)), c.expected) << c.name;
  }
}

// ---- The newest transcript of a tree

class CockpitTest : public ::testing::Test {
 protected:
  // Seconds count from the virtual clock's start; negative values give times before it, e.g. -600
  // is ten minutes earlier.
  WallTime at(double seconds) const {
    return VirtualTime::defaultStart() + std::chrono::duration_cast<WallTime::duration>(Seconds(seconds));
  }
  fs::path claudeTree() const { return home.path() / ".claude" / "projects"; }
  fs::path cursorTree() const { return home.path() / ".cursor" / "projects"; }
  void write(const fs::path& file, const std::vector<std::string>& lines, double modified) {
    writeFile(file, joinLines(lines), at(modified));
  }
  // Every post, nullopt included, is appended to partials. Without a TreeChanges the tests below
  // show the monitor reading the tree on every poll.
  std::shared_ptr<TranscriptCockpitMonitor> monitor(CockpitAdapter adapter,
                                                    std::shared_ptr<TreeChanges> changes = nullptr) {
    auto m = TranscriptCockpitMonitor::create(std::move(adapter), runtime, std::move(changes));
    m->onPartial = [this](const Partial& p) { partials.push_back(p); };
    return m;
  }
  // Two seconds is one poll period: ClaudePublishesOnEveryChangeAndOnlyThen sees nothing at 1.9 s
  // and the first post at 2 s.
  void poll() { time->advance(Seconds(2)); }

  TempHome home;
  // The monitor's timers run on this clock, so time only passes when a test advances it.
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::vector<Partial> partials;
};

TEST_F(CockpitTest, MostRecentTranscriptAnywhereInTheTree) {
  const auto root = cursorTree();
  // A missing root gives nullopt rather than an error.
  EXPECT_EQ(mostRecentJSONL(root), std::nullopt) << "no tree";
  fs::create_directories(root);
  EXPECT_EQ(mostRecentJSONL(root), std::nullopt) << "empty tree";

  // Every file below is newer than deep yet must lose: hidden folders, .git, hidden files, a .json
  // extension and a folder named like a transcript are all passed over.
  write(root / "a/agent-transcripts/one.jsonl", {"{}"}, 10);
  // The upper-case extension still counts, and the nesting depth does not matter.
  const auto deep = root / "b/agent-transcripts/x/y/two.JSONL";
  write(deep, {"{}"}, 20);
  write(root / "a/.hidden/newer.jsonl", {"{}"}, 90);
  write(root / ".git/newer.jsonl", {"{}"}, 90);
  write(root / "a/.newer.jsonl", {"{}"}, 90);
  write(root / "a/notes.json", {"{}"}, 90);
  fs::create_directories(root / "c/folder.jsonl");  // a folder is not a transcript
  fs::create_symlink(root, root / "b/loop");        // must not be walked forever
  // deep, modified at 20, beats one.jsonl at 10.
  EXPECT_EQ(mostRecentJSONL(root), deep);
}

// A poll while the tree has not changed looks nothing up and reads nothing:
// it gives what the last look-up found (no transcript: nullopt on every
// poll), and still asks the tool's own record whether its turn is over.
TEST_F(CockpitTest, AnUnchangedTreeIsNotReadButTheToolsRecordIsStillAsked) {
  auto adapter = CockpitAdapter::claude(home.path());
  bool over = false;
  int asked = 0;
  // The comma operator counts each call and still returns over.
  adapter.turnIsOver = [&] { return ++asked, over; };
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(std::move(adapter), tree);
  m->start();
  poll();
  const auto file = claudeTree() / "-home-me-app" / "s-1.jsonl";
  std::vector<std::string> lines = {claudePrompt("go"), claudeSays("Checking.")};
  write(file, lines, 1);
  poll();
  // One nullopt from the first poll and one after the write, because no change was reported in
  // between.
  EXPECT_THAT(partials, ElementsAre(std::nullopt, std::nullopt)) << "no change reported: still no transcript";
  tree->change();
  poll();
  EXPECT_EQ(partials.back(), "Checking.");
  lines.push_back(claudeSays("More."));
  write(file, lines, 2);
  poll();
  // Three posts: the cached text is not posted again, and the new line is not seen until a change
  // is reported.
  EXPECT_EQ(partials.size(), 3u) << "no change reported: the transcript is not read";
  const int askedBefore = asked;
  over = true;
  poll();
  EXPECT_GT(asked, askedBefore);
  EXPECT_EQ(partials.size(), 4u);
  // The tool's own record ends the turn without the transcript being read again.
  EXPECT_EQ(partials.back(), std::nullopt) << "the tool says its turn is over";
  over = false;
  tree->change();
  poll();
  EXPECT_EQ(partials.back(), "Checking.\nMore.");
  fs::remove_all(claudeTree());
  tree->change();
  poll();
  poll();
  // Posts six and seven: with no transcript, nullopt is posted on each poll, unlike unchanged
  // text, which posts once.
  EXPECT_EQ(partials.size(), 7u);
  EXPECT_EQ(partials[5], std::nullopt);
  EXPECT_EQ(partials[6], std::nullopt) << "no transcript: nullopt on every poll, changed or not";
}

// The Claude tab follows the newest session across project folders while
// only the folders named as changed are listed again.
TEST_F(CockpitTest, ClaudeListsOnlyTheProjectFoldersNamedAsChanged) {
  const auto tree = std::make_shared<FakeTreeChanges>();
  auto m = monitor(CockpitAdapter::claude(home.path()), tree);
  m->start();
  const auto a = claudeTree() / "a" / "s-1.jsonl", b = claudeTree() / "b" / "s-1.jsonl";
  // a (time 2) is newer than b (time 1); the subagent file at 9 lies below a session folder and
  // never counts.
  write(a, {claudePrompt("go"), claudeSays("In A.")}, 2);
  write(b, {claudePrompt("go"), claudeSays("In B.")}, 1);
  write(claudeTree() / "a" / "s-1" / "subagents" / "agent.jsonl", {claudePrompt("go"), claudeSays("Sub.")}, 9);
  poll();
  EXPECT_THAT(partials, ElementsAre("In A."));

  write(b, {claudePrompt("go"), claudeSays("In B, newer.")}, 3);
  tree->changeFolders({claudeTree() / "a"});
  poll();
  // b now has time 3, but only a was named, so b's old listing stands and a stays newest.
  EXPECT_EQ(partials.size(), 1u) << "b is not listed: a is still the newest and unchanged";
  // Naming b relists it, and it wins at time 3; naming a subagents folder adds no candidate.
  tree->changeFolders({claudeTree() / "b", claudeTree() / "a" / "s-1" / "subagents"});
  poll();
  EXPECT_THAT(partials, ElementsAre("In A.", "In B, newer."));

  // The newest session removed: the newest left in any folder follows.
  fs::remove(b);
  // Once b is gone and named, a at time 2 is the newest left.
  tree->changeFolders({claudeTree() / "b"});
  poll();
  EXPECT_EQ(partials.back(), "In A.");
  // A change of everything finds a project folder never named.
  write(claudeTree() / "c" / "s-1.jsonl", {claudePrompt("go"), claudeSays("In C.")}, 4);
  // c at time 4 lies in a folder never named, so a per-folder change cannot find it; only a
  // whole-tree change does.
  poll();
  EXPECT_EQ(partials.back(), "In A.");
  tree->change();
  poll();
  EXPECT_EQ(partials.back(), "In C.");
  EXPECT_EQ(partials.size(), 4u);
}

TEST_F(CockpitTest, ClaudePublishesOnEveryChangeAndOnlyThen) {
  auto m = monitor(CockpitAdapter::claude(home.path()));
  EXPECT_EQ(m->adapter().tab, "Claude");
  const auto file = claudeTree() / "-home-me-app" / "s-1.jsonl";
  std::vector<std::string> lines = {claudePrompt("go"), claudeSays("Checking.")};
  // Written before start, so the first poll already has text to post.
  write(file, lines, -600);  // untouched for ten minutes: Claude has no idle rule
  m->start();
  time->advance(Seconds(1.9));
  EXPECT_THAT(partials, IsEmpty());
  time->advance(Seconds(0.1));
  EXPECT_THAT(partials, ElementsAre("Checking."));
  poll();
  poll();
  EXPECT_EQ(partials.size(), 1u) << "an unchanged transcript posts nothing";

  // A tool call and its result keep the turn running, and the later text joins the text collected
  // before them.
  lines.push_back(claude("assistant", Json::array({toolUse("Bash")})));
  lines.push_back(claudeToolResult());
  lines.push_back(claudeSays("Fixed it."));
  write(file, lines, 6);
  poll();
  // An empty end_turn entry ends the turn, so nullopt follows the two texts.
  lines.push_back(claude("assistant", Json::array(), "end_turn"));
  write(file, lines, 8);
  poll();
  EXPECT_THAT(partials, ElementsAre("Checking.", "Checking.\nFixed it.", std::nullopt));

  // A newer session takes over; a subagent's file below a session never does,
  // however new.
  const Json sidechain = {{"isSidechain", true}};
  // At time 9 this subagent file is the newest on disk, yet no post follows.
  write(claudeTree() / "-home-me-app" / "s-1" / "subagents" / "agent-1.jsonl",
        {claude("user", "review", nullptr, sidechain),
         claude("assistant", Json::array({text("Subagent notes")}), nullptr, sidechain)},
        9);
  poll();
  EXPECT_EQ(partials.size(), 3u);
  // Time 10 makes s-2 the newest session, so its text takes over.
  write(claudeTree() / "-home-me-lib" / "s-2.jsonl", {claudePrompt("x"), claudeSays("Other session")}, 10);
  poll();
  // A subagent file under s-2 at time 11 does not displace s-2, so nothing new is posted.
  write(claudeTree() / "-home-me-lib" / "s-2" / "subagents" / "agent-2.jsonl",
        {claude("assistant", Json::array({text("Subagent done")}), "end_turn", sidechain)}, 11);
  poll();
  EXPECT_THAT(partials, ElementsAre("Checking.", "Checking.\nFixed it.", std::nullopt, "Other session"));
}

TEST_F(CockpitTest, CursorTurnEndsAfterTwoMinutesWithoutAChange) {
  struct Case {
    // The modification time is set to elapsed + 2 - age, so at the poll two seconds later the
    // transcript is exactly age seconds old; e.g. age 121 lands past the two-minute limit and
    // gives nullopt, while 119 still shows.
    double age;  // seconds since the transcript's last change, at the first poll
    Partial expected;
  };
  for (const auto& c :
       std::vector<Case>{{10, "Thinking aloud"}, {119, "Thinking aloud"}, {121, std::nullopt}, {180, std::nullopt}}) {
    SCOPED_TRACE(c.age);
    // A fresh home per case keeps earlier files out. The previous case's monitor is destroyed at
    // the end of its iteration, so only the new one posts.
    TempHome caseHome;
    partials.clear();
    write(caseHome.path() / ".cursor/projects/p/agent-transcripts/c.jsonl",
          {cursorPrompt("go"), cursorSays("Thinking aloud")}, time->elapsed().count() + 2 - c.age);
    auto m = monitor(CockpitAdapter::cursor(caseHome.path()));
    m->start();
    poll();
    EXPECT_THAT(partials, ElementsAre(c.expected));
  }

  // The idle rule applies when a transcript is seen: once it is, a quiet
  // transcript posts nothing more, and the next change publishes again.
  partials.clear();
  const auto file = cursorTree() / "p/agent-transcripts/c.jsonl";
  const double now = time->elapsed().count();
  write(file, {cursorPrompt("go"), cursorSays("Step one")}, now);
  auto m = monitor(CockpitAdapter::cursor(home.path()));
  EXPECT_EQ(m->adapter().tab, "Cursor");
  m->start();
  poll();
  // Three hundred quiet seconds cross the idle limit, yet nothing more is posted after "Step one".
  time->advance(Seconds(300));
  EXPECT_THAT(partials, ElementsAre("Step one"));
  // now + 302 is the clock's current time, since 2 s were polled and 300 s advanced, so this write
  // counts as a fresh change.
  write(file, {cursorPrompt("go"), cursorSays("Step one"), cursorSays("Step two")}, now + 302);
  poll();
  EXPECT_THAT(partials, ElementsAre("Step one", "Step one\nStep two"));
}

TEST_F(CockpitTest, CursorTurnEndsWhenTheComposerIsDone) {
  // The transcript changed a moment ago: only Cursor's database can end the turn.
  const struct {
    const char* name;
    // A record exists only when the case gives one; the writer is otherwise never opened.
    std::optional<std::string> record;  // nullopt: no database at all
    Partial expected;
  } cases[] = {
      {"no database", std::nullopt, "Let me check."},
      {"generating", CursorStateWriter::composerRecord("A", "generating", Json::array({"a1"})), "Let me check."},
      {"a bubble still written", CursorStateWriter::composerRecord("A", "completed", Json::array({"a2"})),
       "Let me check."},
      {"old record without status", CursorStateWriter::composerRecord("A", nullptr), "Let me check."},
      {"completed", CursorStateWriter::composerRecord("A", "completed"), std::nullopt},
      {"aborted", CursorStateWriter::composerRecord("A", "aborted"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    partials.clear();
    write(caseHome.path() / ".cursor/projects/p/agent-transcripts/c.jsonl",
          {cursorPrompt("go"), cursorSays("Let me check.")}, time->elapsed().count());
    CursorStateWriter db;
    if (c.record) {
      db.open(cursorStateDatabasePath(caseHome.path()));
      // The header list names composer A, which the composer record below then describes.
      db.headers(Json::array({{{"composerId", "A"}, {"lastUpdatedAt", 1772355660000}}}));
      db.composer("A", c.record);
    }
    auto m = monitor(CockpitAdapter::cursor(caseHome.path()));
    m->start();
    poll();
    EXPECT_THAT(partials, ElementsAre(c.expected));
  }

  // The composer completing later, with the transcript untouched since, ends
  // the turn at the next poll; the next turn shows again.
  partials.clear();
  const auto file = cursorTree() / "p/agent-transcripts/c.jsonl";
  write(file, {cursorPrompt("go"), cursorSays("Let me check.")}, time->elapsed().count());
  CursorStateWriter db;
  db.open(cursorStateDatabasePath(home.path()));
  db.headers(Json::array({{{"composerId", "A"}, {"lastUpdatedAt", 1772355660000}}}));
  db.composer("A", CursorStateWriter::composerRecord("A", "generating", Json::array({"a1"})));
  auto m = monitor(CockpitAdapter::cursor(home.path()));
  m->start();
  poll();
  // The second poll posts nothing: the text is unchanged.
  poll();
  // The transcript is untouched here; only the database record changes, and that alone ends the
  // turn at the next poll.
  db.composer("A", CursorStateWriter::composerRecord("A", "completed"));
  poll();
  poll();
  EXPECT_THAT(partials, ElementsAre("Let me check.", std::nullopt));

  // A new generating record and a new prompt in the transcript start the next turn, and only the
  // text after the last prompt shows.
  db.composer("A", CursorStateWriter::composerRecord("A", "generating", Json::array({"b1"})));
  write(file, {cursorPrompt("go"), cursorSays("Let me check."), cursorPrompt("and now?"), cursorSays("Looking.")},
        time->elapsed().count());
  poll();
  EXPECT_THAT(partials, ElementsAre("Let me check.", std::nullopt, "Looking."));
}

TEST_F(CockpitTest, WithoutATranscriptNothingIsPostedEveryTwoSeconds) {
  auto m = monitor(CockpitAdapter::cursor(home.path()));
  m->start();
  // Six seconds are three polls, each posting nullopt while no transcript exists.
  time->advance(Seconds(6));
  EXPECT_THAT(partials, ElementsAre(std::nullopt, std::nullopt, std::nullopt));

  const auto file = cursorTree() / "p/agent-transcripts/c.jsonl";
  write(file, {cursorPrompt("go"), cursorSays("Hello")}, time->elapsed().count());
  poll();
  // Moving the file away posts nullopt. Moving it back unchanged posts "Hello" again, because the
  // last value posted was no longer that text.
  fs::rename(file, file.parent_path() / "c.jsonl.bak");
  poll();
  fs::rename(file.parent_path() / "c.jsonl.bak", file);  // back, unchanged
  poll();
  EXPECT_THAT(partials, ElementsAre(std::nullopt, std::nullopt, std::nullopt, "Hello", std::nullopt, "Hello"));

  // Dropping the last reference destroys the monitor: no later posts, and no timer is left pending
  // on the virtual clock.
  m.reset();
  time->advance(Seconds(10));
  EXPECT_EQ(partials.size(), 6u) << "a destroyed monitor posts nothing";
  EXPECT_EQ(time->pendingTasks(), 0u);
}

}  // namespace
}  // namespace deskwave::testing
