/*
 * Tests the Codex rollout reader: turning rollout lines into prompt and reply turns, reading
 * session metadata from a first line, working out the running turn the activity tab shows, and
 * finding the newest desk session on disk. Recorded sessions are split into lines with tailLines
 * and cut after a marker, so each case sees the rollout as it stood after one particular line.
 * turnsFromLines and runningTurnFromLines take raw lines, half-written ones included, while turns
 * takes entries already parsed to JSON. The PrintTo overloads let gmock show mismatched turns
 * readably.
 */
#include "agents/codex/codex_rollout.h"

#include <gmock/gmock.h>

#include <ostream>

#include "capture/claude_transcript.h"
#include "recorded_rollouts.h"
#include "rollout_fixture.h"
#include "support/temp_home.h"

// Codex's turns are claude_transcript::Turn, found there by argument lookup.
namespace deskwave::claude_transcript {
// gmock finds this overload by argument lookup in Turn's namespace and prints, for example,
// Turn{<ts>, "Go", user} when an expectation fails.
void PrintTo(const Turn& t, std::ostream* os) {
  *os << "Turn{" << t.ts << ", \"" << t.text << "\", " << (t.isUser ? "user" : "reply") << "}";
}
}  // namespace deskwave::claude_transcript

namespace deskwave::codex_rollout {
// Prints "running" or "idle" and then the quoted text or "(no text)", so a failing case in the
// running-turn table shows which of the two fields differs.
void PrintTo(const RunningTurn& t, std::ostream* os) {
  *os << (t.running ? "running" : "idle") << " " << (t.text ? "\"" + *t.text + "\"" : std::string("(no text)"));
}
}  // namespace deskwave::codex_rollout

namespace deskwave::testing {
namespace {

namespace cr = codex_rollout;
namespace fs = std::filesystem;
using namespace codex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the lines in the form that turnsFromLines and runningTurnFromLines take.
std::vector<std::string_view> linesOf(std::string_view bytes) { return claude_transcript::tailLines(bytes, false); }

// The recorded lines up to and including the first that holds `marker`.
std::vector<std::string_view> upTo(std::string_view marker) {
  auto lines = linesOf(kRecordedDeskSession);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(marker) != std::string_view::npos) {
      lines.resize(i + 1);
      return lines;
    }
  // Marker order in a case table must follow the recording, because the cut happens at the first
  // line that matches; a marker found nowhere fails the test and yields no lines.
  ADD_FAILURE() << "no recorded line holds " << marker;
  return {};
}

// Unlike the raw-line functions, this parses each line up front, so every line given here must be
// whole JSON; malformed shapes are tested as valid JSON with the wrong fields.
std::vector<cr::Json> parsed(const std::vector<std::string>& lines) {
  std::vector<cr::Json> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(cr::Json::parse(l));
  return out;
}

// Builds the full timestamp from a time of day and marks the turn as the user's; reply builds the
// same timestamp with the flag false.
cr::Turn user(const std::string& at, const std::string& text) { return {"2026-12-13T" + at + "Z", text, true}; }
cr::Turn reply(const std::string& at, const std::string& text) { return {"2026-12-13T" + at + "Z", text, false}; }

const std::string kPlain = "Plain reply from the stand-in: the build is green.";

// What Codex wrote for a desk session: the prompts as typed and each turn's
// final message. Its own context (AGENTS.md, environment, the interruption
// notice, developer instructions), the commentary before a tool call and
// the interface's duplicate item events are not turns, and the interrupted
// turn has no reply.
TEST(CodexRollout, ARecordedSessionGivesThePromptsTypedAndTheFinalReplies) {
  // The echo reply keeps its line breaks but loses the third line's indent ("  dritte" becomes
  // "dritte"). The three prompts from "Tell a SLOW story" to "Say hello meanwhile" follow one
  // another with no reply between them.
  EXPECT_THAT(cr::turnsFromLines(linesOf(kRecordedDeskSession)),
              ElementsAre(user("09:51:56.313", "Say hello plainly"), reply("09:51:56.359", kPlain),
                          user("09:51:59.077", "Please RUN SHELL now"),
                          reply("09:51:59.382", "Created made-by-codex.txt with touch."),
                          user("09:52:02.146",
                               "\u00dcbersetze bitte ECHO BACK:\nzweite Zeile \u2014 \u00abGr\u00fc\u00dfe\u00bb "
                               "\U0001F680\n  dritte einger\u00fcckt"),
                          reply("09:52:02.220",
                                "You wrote:\n\u00dcbersetze bitte ECHO BACK:\nzweite Zeile \u2014 "
                                "\u00abGr\u00fc\u00dfe\u00bb \U0001F680\ndritte einger\u00fcckt"),
                          user("09:52:04.894", "Tell a SLOW story"), user("09:52:11.697", "!echo hi there"),
                          user("09:52:14.470", "Tell a SLOW story again"), user("09:52:17.683", "Say hello meanwhile"),
                          reply("09:52:17.747", kPlain)));
}

TEST(CodexRollout, TheFirstLineTellsTheSessionsFolderAndASubagentsSession) {
  const auto desk = claude_transcript::parseEntry(linesOf(kRecordedDeskSession).front());
  const auto subagent = claude_transcript::parseEntry(linesOf(kRecordedSubagentSession).front());
  ASSERT_TRUE(desk && subagent);
  // The desk session gives its id, its working folder and the subagent flag false.
  EXPECT_EQ(cr::sessionMetaOf(*desk),
            (cr::SessionMeta{"01a26ed0-eb1b-7673-a6b2-11d7f60ec727", "/home/dev/project", false}));
  const auto meta = cr::sessionMetaOf(*subagent);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->subagent);
  EXPECT_FALSE(cr::sessionMetaOf(cr::Json::parse(prompt(1, "hi")))) << "only a session_meta entry";
}

// The running turn along the recorded session, as the activity tab shows it.
TEST(CodexRollout, TheRunningTurnAlongARecordedSession) {
  struct Case {
    const char* through;  // the last line read holds this
    cr::RunningTurn expected;
  };
  const std::string preamble = "I will create the file with touch.";
  // Text is absent right after a prompt and collects every message since it, joined by line breaks
  // (preamble + "\n" + "Created…"). A tool call's output leaves the text as it is, and a completed
  // or aborted turn clears both fields.
  const std::vector<Case> cases = {
      {R"("type":"session_meta")", {false, std::nullopt}},
      {R"("type":"task_started")", {true, std::nullopt}},
      {"Say hello plainly", {true, std::nullopt}},
      {R"("type":"output_text","text":"Plain reply)", {true, kPlain}},
      {R"("last_agent_message":"Plain reply)", {false, std::nullopt}},
      {"Please RUN SHELL now", {true, std::nullopt}},
      {R"("type":"output_text","text":"I will)", {true, preamble}},
      {R"("type":"function_call_output")", {true, preamble}},
      {R"("type":"output_text","text":"Created)", {true, preamble + "\nCreated made-by-codex.txt with touch."}},
      {R"("last_agent_message":"Created)", {false, std::nullopt}},
      {"Tell a SLOW story\"", {true, std::nullopt}},
      {R"("type":"turn_aborted")", {false, std::nullopt}},
      {"<user_shell_command>", {true, std::nullopt}},
      {R"("last_agent_message":null)", {false, std::nullopt}},
      {"Say hello meanwhile", {true, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(cr::runningTurnFromLines(upTo(c.through)), c.expected) << c.through;
}

// Rollouts of Codex versions that wrote no provenance: Codex's own messages
// are told by their opening tag, and nothing else that starts with "<" is lost.
TEST(CodexRollout, MessagesWithoutProvenanceAreToldByTheirOpeningTag) {
  // A user message with no provenance field, as older rollouts wrote it.
  const auto plain = [](double at, const std::string& text) {
    return entry(at, "response_item",
                 {{"type", "message"},
                  {"role", "user"},
                  {"content", cr::Json::array({{{"type", "input_text"}, {"text", text}}})}});
  };
  // Only entries 4 and 6 become turns: "<div" opens with no tag Codex uses for its own context, so
  // it counts as a typed prompt.
  EXPECT_THAT(cr::turns(parsed({
                  plain(1, "<environment_context>\n  <cwd>/home/dev</cwd>\n</environment_context>"),
                  plain(2, "<user_instructions>\nBe brief.\n</user_instructions>"),
                  plain(3, "# AGENTS.md instructions for /home/dev\n\n<INSTRUCTIONS>\nBe kind.\n</INSTRUCTIONS>"),
                  plain(4, "<div> is not centred, fix it"),
                  plain(5, "<turn_aborted>\nThe user interrupted the previous turn.\n</turn_aborted>"),
                  taskComplete(6, "Centred."),
              })),
              ElementsAre(cr::Turn{ts(4), "<div> is not centred, fix it", true}, cr::Turn{ts(6), "Centred.", false}));
}

TEST(CodexRollout, WhatIsNotATurn) {
  // Only "typed" survives: the skills part of entry 3 is dropped by its provenance. Lines echoing
  // this program's log are dropped both as prompts and as replies, so taskComplete(6) has nothing
  // to answer with. The last three lines are whole JSON whose shape is wrong.
  EXPECT_THAT(cr::turns(parsed({
                  prompt(1, " \n "),                                     // blank
                  prompt(2, "[10:00:01] \u25B6 start: target='codex'"),  // this program's log typed back
                  userMessage(3, {{"typed", "user"}, {"<skills_instructions>", "skills"}}),
                  taskComplete(4, std::nullopt),  // nothing said
                  agentMessage(5, "[10:00:02] \u25B6 start: target='codex'"),
                  taskComplete(6, std::nullopt),  // the log said back
                  R"({"type":"response_item"})",
                  R"({"timestamp":"x","type":"event_msg","payload":"task_complete"})",
                  R"({"type":"response_item","payload":{"type":"message","role":"user","content":"text"}})",
              })),
              ElementsAre(cr::Turn{ts(3), "typed", true}));
}

// Without last_agent_message the turn's last message is the reply, and a
// prompt forgets what was said before it.
TEST(CodexRollout, WithoutLastAgentMessageTheLastMessageSinceThePromptAnswers) {
  // "abandoned" is forgotten at "second", so taskComplete(4) gives no reply. An empty
  // last_agent_message at 8 acts like none: the last message is trimmed line by line and its blank
  // line dropped, giving "Found it:\nthe flag.".
  EXPECT_THAT(cr::turns(parsed({
                  prompt(1, "first"),
                  agentMessage(2, "abandoned"),
                  prompt(3, "second"),
                  taskComplete(4, std::nullopt),
                  prompt(5, "third"),
                  agentMessage(6, "Looking.", "commentary"),
                  agentMessage(7, "  Found it:\n\n    the flag.  "),
                  taskComplete(8, ""),
              })),
              ElementsAre(cr::Turn{ts(1), "first", true}, cr::Turn{ts(3), "second", true},
                          cr::Turn{ts(5), "third", true}, cr::Turn{ts(8), "Found it:\nthe flag.", false}));
}

// A line still being written is no entry; the lines around it still count.
TEST(CodexRollout, HalfWrittenAndMalformedLinesAreSkipped) {
  const auto complete = taskComplete(3, "Done.");
  // The cut JSON and the invalid bytes are skipped, and agentMessage(2) still counts. The
  // half-written task_complete does not end the turn, so no reply appears and the turn stays
  // running with "Done.".
  const auto bytes = joinLines({prompt(1, "Go"), "{\"timestamp\":", "\xff\xfe", agentMessage(2, "Done.")}) +
                     complete.substr(0, complete.size() / 2);
  EXPECT_THAT(cr::turnsFromLines(linesOf(bytes)), ElementsAre(cr::Turn{ts(1), "Go", true}));
  EXPECT_EQ(cr::runningTurnFromLines(linesOf(bytes)), (cr::RunningTurn{true, "Done."}));
}

// ---- The files

class CodexRolloutFiles : public ::testing::Test {
 protected:
  fs::path rollout(const std::string& day, const std::string& name) const {
    // Rollouts sit in a folder per day, so a lookup must search every day folder.
    return home.path() / ".codex" / "sessions" / "2026" / "01" / day / ("rollout-" + name + ".jsonl");
  }
  TempHome home;
};

TEST_F(CodexRolloutFiles, TheNewestDeskSessionOfAFolder) {
  writeBytes(rollout("01", "a"), joinLines({sessionMeta(0, "/home/dev/app")}), at(10));
  writeBytes(rollout("02", "b"), joinLines({sessionMeta(0, "/home/dev/app/")}), at(20));
  writeBytes(rollout("02", "c"), joinLines({sessionMeta(0, "/home/dev/app", true)}), at(30));  // a subagent's
  writeBytes(rollout("02", "d"), joinLines({sessionMeta(0, "/home/dev/lib")}), at(40));
  writeBytes(rollout("02", "e"), sessionMeta(0, "/home/dev/app").substr(0, 40), at(50));  // first line half-written
  writeBytes(home.path() / ".codex/sessions/2026/01/02/notes.jsonl", joinLines({sessionMeta(0, "/home/dev/app")}),
             at(60));

  // Only a and b match /home/dev/app, b's trailing slash included, and b is the newer of the two.
  // c, the subagent's at 30, is passed over, as are e, whose first line is half-written, and
  // notes.jsonl.
  EXPECT_EQ(codexSessionLastWritten(home.path(), "/home/dev/app"), at(20));
  EXPECT_EQ(codexSessionLastWritten(home.path(), "/home/dev/lib"), at(40));
  EXPECT_EQ(codexSessionLastWritten(home.path(), "/home/dev/other"), std::nullopt);
  // The newest desk session over all folders is d at 40, since e and notes.jsonl are passed over.
  const auto newest = newestCodexSession(codexSessionsRoot(home.path()));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->file, rollout("02", "d"));

  EXPECT_EQ(readCodexSessionMeta(rollout("02", "e")), std::nullopt) << "not whole yet";
  writeBytes(rollout("02", "f"), "not json\n", at(0));
  // A whole first line that does not parse gives a default SessionMeta, which counts as a desk
  // session; a missing file gives none.
  EXPECT_EQ(readCodexSessionMeta(rollout("02", "f")), cr::SessionMeta{}) << "whole but unknown: a desk session";
  EXPECT_EQ(readCodexSessionMeta(home.path() / "missing.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace deskwave::testing
