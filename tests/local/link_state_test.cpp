/*
 * Exercises two in-memory tables on a virtual clock, so each test moves time exactly with
 * `advance` and reads the same instant through `clock->now()`. The permission table holds filed
 * requests and questions, lists requests only once they have waited past a delay, and keeps
 * decisions per id apart from the entries. Hook filings into it are bounded by entry size, open
 * count, total bytes and lifetime. The activity table keeps a turn per tab with a stack of open
 * tool calls, a partial reply and a waiting override, and its snapshot carries a version that must
 * move on every visible change and stay put on repeats.
 */
#include <gmock/gmock.h>

#include <functional>

#include "local/activity_table.h"
#include "local/permission_table.h"
#include "platform/runtime/virtual_time.h"

namespace deskwave {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reduces a listing to its ids, in listing order, so order and membership can be matched with
// ElementsAre.
std::vector<std::string> ids(const std::vector<PermissionEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

class PermissionTableTest : public ::testing::Test {
 protected:
  // A tool request with no options, stamped with the current virtual time; these are the entries
  // held back by the listing delay.
  PermissionEntry request(std::string id) {
    return {std::move(id), "Bash", "rm -rf build", "Claude", clock->now(), {}};
  }
  // A question carries one option map; in these tests questions are listed at once and are not
  // counted against the hook limits.
  PermissionEntry question(std::string id) {
    return {std::move(id), "Question", "Which?", "Claude", clock->now(), {{{"label", "A"}, {"desc", "a"}}}};
  }
  // Both fixture clocks come from the same VirtualTime, so `time->advance` moves what
  // `clock->now()` hands to the table.
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<Clock> clock = time->clock();
  PermissionTable table;
};

TEST_F(PermissionTableTest, RequestsAreListedAfterTheirDelayQuestionsAtOnce) {
  table.file(request("R1"));
  table.file(question("Q1"));
  // At 1.0 s R1 is still hidden. The delay is strict, so at exactly 1.5 s it stays hidden, and at
  // 1.6 s it appears ahead of Q1, which was filed after it.
  time->advance(Seconds(1.0));
  EXPECT_THAT(ids(table.list(clock->now())), ElementsAre("Q1"));
  time->advance(Seconds(0.5));
  EXPECT_THAT(ids(table.list(clock->now())), ElementsAre("Q1")) << "exactly 1.5 s is not yet older than 1.5 s";
  time->advance(Seconds(0.1));
  EXPECT_THAT(ids(table.list(clock->now())), ElementsAre("R1", "Q1"));
}

TEST_F(PermissionTableTest, AnswersOutliveEntriesAndTheLastOneWins) {
  table.file(request("R1"));
  table.file(request("R2"));
  table.file(question("Q1"));
  EXPECT_EQ(table.decision("R1"), "pending");
  // An unknown id, and the empty id, read as pending rather than failing.
  EXPECT_EQ(table.decision(""), "pending");
  // Answers apply in order, so the later allow replaces the deny. An answer for an id that was
  // never filed is still recorded as a decision.
  table.answer("R1", "deny", clock->now());
  table.answer("R1", "allow", clock->now());
  table.answer("NEVER-FILED", "allow", clock->now());
  EXPECT_EQ(table.decision("R1"), "allow");
  EXPECT_EQ(table.decision("NEVER-FILED"), "allow");
  // An answered request is no longer open, while R2 stays open.
  EXPECT_FALSE(table.isOpen("R1"));
  EXPECT_TRUE(table.isOpen("R2"));

  // Advancing 2 s after clearing questions pushes R2 past the listing delay, so the check shows
  // what the clearing kept.
  table.clearQuestions();
  time->advance(Seconds(2));
  EXPECT_THAT(ids(table.list(clock->now())), ElementsAre("R2")) << "clearing questions keeps requests";
  // clearAll removes every entry but no decision, so R1 still reads allow afterwards.
  table.clearAll();
  EXPECT_THAT(table.list(clock->now()), IsEmpty());
  EXPECT_EQ(table.decision("R1"), "allow");
}

TEST_F(PermissionTableTest, HookRequestsAreBoundedInSizeCountAndLifetime) {
  using Filing = PermissionTable::Filing;
  auto big = request("BIG");
  // A detail alone of exactly kMaxEntryBytes is already refused as too large.
  big.detail.assign(PermissionTable::kMaxEntryBytes, 'x');
  EXPECT_EQ(table.fileRequest(big, clock->now()), Filing::tooLarge);

  // Fills the open-request count with distinct ids, all through fileRequest.
  for (std::size_t i = 0; i < PermissionTable::kMaxOpenRequests; ++i)
    ASSERT_EQ(table.fileRequest(request("R" + std::to_string(i)), clock->now()), Filing::filed) << i;
  EXPECT_EQ(table.fileRequest(request("ONE-TOO-MANY"), clock->now()), Filing::tooMany);
  table.file(question("Q1"));  // the bridge's questions are not the hooks' to use up
  // Answering R0 closes it, which frees one slot for the next hook filing.
  table.answer("R0", "allow", clock->now());
  EXPECT_EQ(table.fileRequest(request("AFTER-ANSWER"), clock->now()), Filing::filed);

  // Total size: a handful of large requests fill the budget.
  PermissionTable sized;
  // The same id "L" is filed again and again and each filing is charged separately; otherwise the
  // loop would never end. The expected count shows each costs its detail length plus 10 bytes, so
  // a budget of ten such costs admits exactly ten.
  auto large = request("L");
  large.detail.assign(PermissionTable::kMaxEntryBytes - 100, 'y');
  std::size_t filed = 0;
  while (sized.fileRequest(large, clock->now()) == Filing::filed) ++filed;
  EXPECT_EQ(filed, PermissionTable::kMaxOpenRequestBytes / (PermissionTable::kMaxEntryBytes - 100 + 10));

  // Unsettled requests and old decisions expire; questions stay.
  time->advance(Seconds(PermissionTable::kLifetime + 1));
  // After kLifetime + 1 s every open request filed above has expired and only the question
  // remains. The freed count lets LATER be filed, and R0's decision is gone as well.
  EXPECT_THAT(ids(table.list(clock->now())), ElementsAre("Q1"));
  EXPECT_EQ(table.fileRequest(request("LATER"), clock->now()), Filing::filed);
  EXPECT_EQ(table.decision("R0"), "pending") << "a decision nobody read in time is forgotten";
}

TEST_F(PermissionTableTest, DecisionsAreKeptUpToACountOldestDroppedFirst) {
  // Records kMaxDecisions + 1 answers, one over the cap, 0.01 s apart so their ages differ. D0,
  // the oldest, is the one dropped, while D1 and the newest survive.
  for (std::size_t i = 0; i <= PermissionTable::kMaxDecisions; ++i) {
    table.answer("D" + std::to_string(i), "allow", clock->now());
    time->advance(Seconds(0.01));
  }
  EXPECT_EQ(table.decision("D0"), "pending");
  EXPECT_EQ(table.decision("D1"), "allow");
  EXPECT_EQ(table.decision("D" + std::to_string(PermissionTable::kMaxDecisions)), "allow");
}

class ActivityTableTest : public ::testing::Test {
 protected:
  WallTime now() const { return clock->now(); }
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<Clock> clock = time->clock();
  ActivityTable table;
};

TEST_F(ActivityTableTest, ToolCallsStackAndFallBackToThinking) {
  // Three calls are open, and the newest, the second Bash call, is the one shown.
  table.toolEvent("Claude", "pre", "Bash", "Running command", now());
  table.toolEvent("Claude", "pre", "Read", "Reading file", now());
  table.toolEvent("Claude", "pre", "Bash", "Running tests", now());
  EXPECT_EQ(table.snapshot()[0].activity, "Running tests");
  // A post for Bash ends the newest open Bash call, not the oldest, so the Read call shows next.
  // Ending Read then leaves the first Bash call, and the done event ends that one too.
  table.toolEvent("Claude", "post", "Bash", "", now());
  EXPECT_EQ(table.snapshot()[0].activity, "Reading file") << "the newest Bash call ended";
  table.toolEvent("Claude", "post", "Read", "", now());
  EXPECT_EQ(table.snapshot()[0].activity, "Running command");
  table.toolEvent("Claude", "done", "Bash", "", now());
  EXPECT_EQ(table.snapshot()[0].activity, "Thinking");
}

TEST_F(ActivityTableTest, AnEndEventForAnUnknownToolStillStartsTheTurn) {
  // No turn exists for this tab. The post both creates one at now() and finds no call to end, so
  // the activity is Thinking and the supplied verb goes unused.
  table.toolEvent("Codex", "post", "Edit", "Editing", now());
  const auto snapshot = table.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], (TurnStatus{"Codex", now(), "Thinking", std::nullopt}));
}

TEST_F(ActivityTableTest, StartTurnKeepsARunningTurnsStartButResetsItsTools) {
  table.startTurn("codex", now());
  // The start is taken before the 5 s advance, so matching it below proves the second startTurn
  // kept the original start.
  const auto started = now();
  time->advance(Seconds(5));
  table.toolEvent("codex", "pre", "Bash", "Running command", now());
  table.startTurn("codex", now());
  const auto snapshot = table.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].since, started);
  EXPECT_EQ(snapshot[0].activity, "Thinking");
  table.toolEvent("codex", "post", "Bash", "", now());
  EXPECT_EQ(table.snapshot()[0].activity, "Thinking") << "the tool list was reset";
}

TEST_F(ActivityTableTest, AnEndedTurnIgnoresLatePartialsUntilTheNextTurn) {
  table.startTurn("codex", now());
  table.updatePartial("codex", "Working");
  EXPECT_EQ(table.snapshot()[0].partial, "Working");
  // Suppressing ends the turn and removes the tab from the snapshot.
  table.setSuppressed("codex", true, now());
  EXPECT_THAT(table.snapshot(), IsEmpty());
  // This partial arrives while the turn is ended and is discarded, not kept for the next turn.
  table.updatePartial("codex", "late text");
  table.startTurn("codex", now());
  EXPECT_EQ(table.snapshot()[0].partial, std::nullopt) << "the late partial was dropped";
  table.updatePartial("codex", "new turn");
  EXPECT_EQ(table.snapshot()[0].partial, "new turn");
  // A null partial clears the text of a running turn.
  table.updatePartial("codex", std::nullopt);
  EXPECT_EQ(table.snapshot()[0].partial, std::nullopt);
}

TEST_F(ActivityTableTest, SnapshotListsWorkingTabsOnly) {
  table.startTurn("Claude", now());
  // A tool event on a tab with no turn starts one. A partial alone does not, so that tab is absent
  // from the snapshot.
  table.toolEvent("Cursor", "pre", "Edit", "Editing file", now());
  table.updatePartial("Zed", "partial without a turn");
  const auto snapshot = table.snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].tab, "Claude");
  EXPECT_EQ(snapshot[1].tab, "Cursor");
  EXPECT_EQ(snapshot[1].activity, "Editing file");
  // Passing false for suppressed on a tab with no turn is enough to start one.
  table.setSuppressed("Zed", false, now());
  EXPECT_EQ(table.snapshot().size(), 3u) << "un-suppressing starts a turn";
}

// A tab with a prompt waiting to be typed shows that, from when it began to
// wait, with or without a turn of its own; once it no longer waits the table
// shows what it holds for it.
TEST_F(ActivityTableTest, WaitingTabsAreShownAsWaitingOverWhatTheTableHolds) {
  // The tool event below creates this tab's turn at this instant. The second tab's turn starts at
  // the same virtual instant, since no time passes in between.
  const auto turnStart = now();
  table.toolEvent("Claude", "pre", "Bash", "Running command", now());
  table.updatePartial("Claude", "Half a reply");
  table.startTurn("Zed", now());
  const auto before = table.snapshot();
  time->advance(Seconds(3));
  const auto waitingSince = now();
  // setWaiting replaces the whole waiting set on each call. A waiting tab shows kWaiting at its
  // waiting time and keeps its partial, and a tab that has no turn appears as well.
  table.setWaiting({{"Claude", waitingSince}, {"Codex", waitingSince}});
  EXPECT_THAT(table.snapshot(), ElementsAre(TurnStatus{"Claude", waitingSince, ActivityTable::kWaiting, "Half a reply"},
                                            TurnStatus{"Codex", waitingSince, ActivityTable::kWaiting, std::nullopt},
                                            TurnStatus{"Zed", turnStart, "Thinking", std::nullopt}));
  EXPECT_EQ(std::string(ActivityTable::kWaiting), "Waiting to be typed");

  // The first tab leaves the waiting set, so its stored turn shows again with the original start,
  // tool verb and partial.
  table.setWaiting({{"Codex", waitingSince}});
  EXPECT_EQ(table.snapshot()[0], (TurnStatus{"Claude", turnStart, "Running command", "Half a reply"}));
  table.setWaiting({});
  EXPECT_EQ(table.snapshot(), before) << "nothing waits: the table as it was";
}

// What is built from a snapshot is kept until the version moves: every step
// that changes the snapshot must move it. Reports that repeat what the table
// holds (the monitors send the same partial text at every poll) leave it.
TEST_F(ActivityTableTest, EveryChangeMovesTheVersionAndRepeatsLeaveIt) {
  // Pairs a change with whether it should leave the snapshot and version untouched.
  struct Step {
    const char* name;
    std::function<void()> apply;
    bool repeat;  // changes nothing
  };
  // later differs from now(), so the step that waits since now() changes the since value shown.
  const WallTime later = now() + std::chrono::seconds(5);
  const std::vector<Step> steps = {
      {"turn starts", [&] { table.startTurn("Claude", now()); }, false},
      {"tool call begins", [&] { table.toolEvent("Claude", "pre", "Bash", "Running command", now()); }, false},
      {"partial text", [&] { table.updatePartial("Claude", "Half"); }, false},
      {"same partial text", [&] { table.updatePartial("Claude", "Half"); }, true},
      {"longer partial text", [&] { table.updatePartial("Claude", "Half a reply"); }, false},
      {"tool call ends", [&] { table.toolEvent("Claude", "post", "Bash", "", now()); }, false},
      {"prompt waits",
       [&] {
         table.setWaiting({{"Codex", later}});
       },
       false},
      {"same prompt waits",
       [&] {
         table.setWaiting({{"Codex", later}});
       },
       true},
      {"it waits since another time",
       [&] {
         table.setWaiting({{"Codex", now()}});
       },
       false},
      {"nothing waits", [&] { table.setWaiting({}); }, false},
      {"nothing waits again", [&] { table.setWaiting({}); }, true},
      {"partial removed", [&] { table.updatePartial("Claude", std::nullopt); }, false},
      {"partial removed again", [&] { table.updatePartial("Claude", std::nullopt); }, true},
      {"second tab", [&] { table.startTurn("Zed", now()); }, false},
      {"turn ends", [&] { table.setSuppressed("Claude", true, now()); }, false},
      {"partial of an ended turn", [&] { table.updatePartial("Claude", "late"); }, true},
      {"unsuppressed", [&] { table.setSuppressed("Claude", false, now()); }, false},
  };
  // For each step, the version returned with the snapshot must equal version(), and a visible
  // change must move it. Repeats must leave both the snapshot and the version alone, and every
  // other step must move the version.
  for (const auto& step : steps) {
    std::uint64_t before = 0;
    const auto shownBefore = table.snapshot(before);
    EXPECT_EQ(before, table.version()) << step.name;
    step.apply();
    std::uint64_t after = 0;
    const auto shownAfter = table.snapshot(after);
    if (shownAfter != shownBefore) EXPECT_NE(after, before) << step.name;
    if (step.repeat) {
      EXPECT_EQ(shownAfter, shownBefore) << step.name;
      EXPECT_EQ(after, before) << step.name;
    } else {
      EXPECT_NE(after, before) << step.name;
    }
  }
}

TEST_F(ActivityTableTest, HookReportsAreBoundedInTabsAndOpenToolCalls) {
  // Even-numbered tabs are created suppressed and odd ones working, so suppressed tabs count
  // toward kMaxTabs too.
  for (std::size_t i = 0; i < ActivityTable::kMaxTabs; ++i) {
    const auto tab = "T" + std::to_string(i);
    ASSERT_TRUE(table.admits(tab));
    if (i % 2) table.startTurn(tab, now());
    else table.setSuppressed(tab, true, now());
  }
  EXPECT_FALSE(table.admits("ONE-TOO-MANY"));
  EXPECT_TRUE(table.admits("T0")) << "a known tab, suppressed or working, is always admitted";
  EXPECT_TRUE(table.admits("T1"));

  // Calls that never end are forgotten oldest first; the newest verb shows.
  for (std::size_t i = 0; i <= ActivityTable::kMaxToolCallsPerTab; ++i)
    table.toolEvent("T1", "pre", "Bash", "Running " + std::to_string(i), now());
  // kMaxToolCallsPerTab + 1 calls were opened, so the oldest, Running 0, was dropped and
  // kMaxToolCallsPerTab remain. Ending all but one of them leaves a single call open.
  for (std::size_t i = 0; i < ActivityTable::kMaxToolCallsPerTab - 1; ++i)
    table.toolEvent("T1", "post", "Bash", "", now());
  // Only the odd-numbered tabs are working, so the snapshot holds kMaxTabs / 2 entries.
  ASSERT_EQ(table.snapshot().size(), ActivityTable::kMaxTabs / 2);
  // This ends the last remembered call. Had the dropped call been kept, it would still show as
  // Running 0.
  table.toolEvent("T1", "post", "Bash", "", now());
  for (const auto& turn : table.snapshot()) {
    if (turn.tab == "T1") {
      EXPECT_EQ(turn.activity, "Thinking") << "every remembered call has ended";
    }
  }
}

}  // namespace
}  // namespace deskwave
