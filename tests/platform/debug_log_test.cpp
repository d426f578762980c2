#include "platform/log/debug_log.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/virtual_time.h"
#include "support/temp_home.h"

namespace deskwave {
namespace {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DebugLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Local time is UTC here, so that the virtual start (2026-01-01 00:00:00 UTC)
    // reads as 00:00:00.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  std::shared_ptr<DebugLog> makeLog(std::filesystem::path file) {
    return DebugLog::create(std::move(file), rt.main, rt.clock, [this](std::string_view line) {
      std::lock_guard lock(echoMutex);
      echoes.emplace_back(line);
    });
  }

  testing::TempHome home;
  std::filesystem::path file = home.path() / "debug.log";
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime rt = time->runtime();
  std::mutex echoMutex;
  std::vector<std::string> echoes;
};

TEST_F(DebugLogTest, EchoesWritesAndRecordsOneLine) {
  auto log = makeLog(file);
  time->advance(Seconds(13 * 3600 + 4 * 60 + 5.9));
  log->log(LogCategory::bridge, "Captured reply (42 chars)");

  EXPECT_EQ(echoes, std::vector<std::string>{"[ResponseWatcher] [13:04:05] Captured reply (42 chars)"});
  EXPECT_EQ(readFile(file), "[13:04:05] Captured reply (42 chars)\n");
  EXPECT_TRUE(log->entries().get().empty()) << "entries change on the main executor";

  time->runUntilIdle();
  EXPECT_EQ(log->entries().get(), std::vector<std::string>{"[13:04:05] Captured reply (42 chars)"});
}

TEST_F(DebugLogTest, TimeOfDayIsTwoDigitFields) {
  struct Case {
    double secondsAfterStart;
    std::string stamp;
  };
  const Case cases[] = {
      {0, "00:00:00"},     {1.999, "00:00:01"}, {9 * 3600 + 8 * 60 + 7, "09:08:07"},
      {86399, "23:59:59"}, {86400, "00:00:00"},
  };
  for (const auto& c : cases) {
    time = VirtualTime::create();
    rt = time->runtime();
    echoes.clear();
    auto log = makeLog(file);
    time->advance(Seconds(c.secondsAfterStart));
    log->log(LogCategory::bridge, "tick");
    EXPECT_EQ(echoes, std::vector<std::string>{"[ResponseWatcher] [" + c.stamp + "] tick"}) << c.secondsAfterStart;
  }
}

TEST_F(DebugLogTest, AppendsToTheFileWithoutTruncating) {
  auto log = makeLog(file);
  log->log(LogCategory::bridge, "created");
  EXPECT_EQ(readFile(file), "[00:00:00] created\n");

  {
    std::ofstream more(file, std::ios::app);
    more << "written by an earlier run\n";
  }
  auto again = makeLog(file);
  time->advance(Seconds(61));
  again->log(LogCategory::bridge, "second run");
  again->log(LogCategory::bridge, "");
  EXPECT_EQ(readFile(file), "[00:00:00] created\nwritten by an earlier run\n[00:01:01] second run\n[00:01:01] \n");
}

TEST_F(DebugLogTest, KeepsTheNewestTwoHundredEntries) {
  auto log = makeLog(file);
  for (int i = 0; i < 200; ++i) log->log(LogCategory::bridge, "event " + std::to_string(i));
  time->runUntilIdle();
  ASSERT_EQ(log->entries().get().size(), 200u);
  EXPECT_EQ(log->entries().get().front(), "[00:00:00] event 0");

  log->log(LogCategory::bridge, "event 200");
  time->runUntilIdle();
  const auto& entries = log->entries().get();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front(), "[00:00:00] event 1");
  EXPECT_EQ(entries.back(), "[00:00:00] event 200");
  EXPECT_EQ(linesOf(readFile(file)).size(), 201u) << "the file keeps every line";
}

TEST_F(DebugLogTest, UnwritableFileIsIgnored) {
  const std::filesystem::path unwritable[] = {
      home.path() / "no such folder" / "debug.log",
      home.path(),  // a folder, not a file
  };
  for (const auto& path : unwritable) {
    echoes.clear();
    auto log = makeLog(path);
    ASSERT_NO_THROW(log->log(LogCategory::bridge, "still shown"));
    time->runUntilIdle();
    EXPECT_EQ(echoes, std::vector<std::string>{"[ResponseWatcher] [00:00:00] still shown"}) << path;
    EXPECT_EQ(log->entries().get(), std::vector<std::string>{"[00:00:00] still shown"}) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "no such folder"));
}

TEST_F(DebugLogTest, LogsFromSeveralThreads) {
  auto log = makeLog(file);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      expected.insert("[00:00:00] thread " + std::to_string(t) + " #" + std::to_string(i));
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i)
        log->log(LogCategory::bridge, "thread " + std::to_string(t) + " #" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  time->runUntilIdle();

  const auto& entries = log->entries().get();
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected);
  const auto lines = linesOf(readFile(file));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << "each line is written whole";
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(echoes.size(), expected.size());
}

TEST_F(DebugLogTest, EachCategoryStartsItsLinesWithItsTag) {
  auto log = makeLog(file);
  struct Case {
    LogCategory category;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {LogCategory::bridge, "\U0001F4E5 IN via LOCAL Wi-Fi \u2192 Cursor",
       "\U0001F4E5 IN via LOCAL Wi-Fi \u2192 Cursor"},
      {LogCategory::watcher, "Poll #1 [ax]: waiting", "Poll #1 [ax]: waiting"},
      {LogCategory::paste, "injecting", "PASTE: injecting"},
      {LogCategory::relay, "connected", "RELAY: connected"},
      {LogCategory::claudeMonitor, "new reply (3 chars)", "ClaudeMonitor: new reply (3 chars)"},
      {LogCategory::keepAwake, "off", "Keep-awake: off"},
  };
  for (const auto& c : cases) log->log(c.category, c.message);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back("[00:00:00] " + c.line);
  EXPECT_EQ(linesOf(readFile(file)), expected);
}

TEST_F(DebugLogTest, SinkTagsOnlyLinesThatLackTheirTag) {
  auto log = makeLog(file);
  log->sink(LogCategory::secrets)("Secrets: kept in the desktop keyring");
  log->sink(LogCategory::terminal)("typed into tmux pane %1");
  log->sink(LogCategory::desktop)("Accessibility: to type into other applications, allow it");
  log->sink(LogCategory::dnssd)("DNS-SDX is not the tag");
  EXPECT_EQ(linesOf(readFile(file)), (std::vector<std::string>{
                                         "[00:00:00] Secrets: kept in the desktop keyring",
                                         "[00:00:00] TERMINAL: typed into tmux pane %1",
                                         "[00:00:00] Accessibility: to type into other applications, allow it",
                                         "[00:00:00] DNS-SD: DNS-SDX is not the tag",
                                     }));

  auto sink = log->sink(LogCategory::relay);
  log.reset();
  EXPECT_NO_THROW(sink("after the log is gone")) << "a sink holds the log weakly";
}

}  // namespace
}  // namespace deskwave

namespace deskwave {
namespace {

// Lines offered one after another, each `after` seconds after the one before.
struct Offered {
  double after;
  LogCategory category;
  std::string text;
};

TEST_F(DebugLogTest, FoldsLinesThatComeRoundAgainWithinAMinute) {
  const auto relay = LogCategory::relay;
  const auto bridge = LogCategory::bridge;
  struct Case {
    std::string name;
    std::vector<Offered> offered;
    double waitAfter;  // seconds of quiet after the last line
    std::vector<std::string> file;
  };
  const std::vector<Case> cases = {
      {"a line repeated, then another",
       {{0, bridge, "poll"}, {1, bridge, "poll"}, {1, bridge, "poll"}, {1, bridge, "done"}},
       0,
       {"[00:00:00] poll", "[00:00:03] poll \u2026 (repeated 2 times)", "[00:00:03] done"}},
      {"one repeat",
       {{0, bridge, "poll"}, {1, bridge, "poll"}, {1, bridge, "done"}},
       0,
       {"[00:00:00] poll", "[00:00:02] poll \u2026 (repeated 1 time)", "[00:00:02] done"}},
      {"a block of three lines going round",
       {{0, relay, "connecting"},
        {0, relay, "failed"},
        {0, relay, "dropped"},
        {2, relay, "connecting"},
        {0, relay, "failed"},
        {0, relay, "dropped"},
        {2, relay, "connecting"},
        {0, relay, "failed"},
        {0, relay, "dropped"},
        {2, relay, "connecting"},
        {1, bridge, "paused"}},
       0,
       {"[00:00:00] RELAY: connecting", "[00:00:00] RELAY: failed", "[00:00:00] RELAY: dropped",
        "[00:00:07] RELAY: connecting \u2026 (repeated 3 times)", "[00:00:07] RELAY: failed \u2026 (repeated 2 times)",
        "[00:00:07] RELAY: dropped \u2026 (repeated 2 times)", "[00:00:07] paused"}},
      {"the same text in another category",
       {{0, LogCategory::watcher, "waiting"}, {1, bridge, "waiting"}, {1, LogCategory::watcher, "waiting"}},
       60,
       {"[00:00:00] waiting", "[00:00:01] waiting", "[00:01:02] waiting \u2026 (repeated 1 time)"}},
      {"a repeat more than a minute later",
       {{0, bridge, "paused"}, {60, bridge, "paused"}, {61, bridge, "paused"}},
       0,
       {"[00:00:00] paused", "[00:01:00] paused", "[00:02:01] paused"}},
      {"a repetition that stops is summed up when its minute is over",
       {{0, bridge, "poll"}, {10, bridge, "poll"}, {10, bridge, "poll"}},
       60,
       {"[00:00:00] poll", "[00:01:10] poll \u2026 (repeated 2 times)"}},
      {"a block longer than four lines is written as it comes",
       {{0, bridge, "a"}, {0, bridge, "b"}, {0, bridge, "c"}, {0, bridge, "d"}, {0, bridge, "e"}, {0, bridge, "a"}},
       0,
       {"[00:00:00] a", "[00:00:00] b", "[00:00:00] c", "[00:00:00] d", "[00:00:00] e", "[00:00:00] a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time = VirtualTime::create();
    rt = time->runtime();
    std::filesystem::remove(file);
    auto log = makeLog(file);
    for (const auto& o : c.offered) {
      time->advance(Seconds(o.after));
      log->log(o.category, o.text);
    }
    time->advance(Seconds(c.waitAfter));
    EXPECT_EQ(linesOf(readFile(file)), c.file);
    time->runUntilIdle();
    EXPECT_EQ(log->entries().get(), c.file) << "the window's list shows the same";
  }
}

TEST_F(DebugLogTest, ALastingFloodIsSummedUpOnceAMinuteAndWhatIsHeldBackIsWrittenAtTheEnd) {
  auto log = makeLog(file);
  // A relay that cannot be reached, for ten minutes: three lines every two seconds.
  for (int round = 0; round < 300; ++round) {
    log->log(LogCategory::relay, "connecting");
    log->log(LogCategory::relay, "failed");
    log->log(LogCategory::relay, "dropped");
    time->advance(Seconds(2));
  }
  const auto lines = linesOf(readFile(file));
  // The three lines, then their three summaries each minute.
  EXPECT_EQ(lines.size(), 3u + 3u * 9u);
  for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::HasSubstr("(repeated 30 times)"));
  EXPECT_EQ(lines.at(3), "[00:01:02] RELAY: connecting \u2026 (repeated 30 times)");
  EXPECT_EQ(echoes.size(), lines.size());

  log.reset();
  const auto closed = linesOf(readFile(file));
  ASSERT_EQ(closed.size(), lines.size() + 3) << "held lines are not lost when the log closes";
  EXPECT_EQ(closed.back(), "[00:10:00] RELAY: dropped \u2026 (repeated 29 times)");
}

TEST_F(DebugLogTest, RotatesTheFileAtFiveMebibytesKeepingOneOlderFile) {
  const auto older = std::filesystem::path(file.string() + ".1");
  auto fill = [&](const std::string& marker) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << marker << '\n' << std::string(DebugLog::kMaxFileBytes - marker.size() - 1 - 20, 'x');
  };
  auto log = makeLog(file);
  EXPECT_EQ(log->olderFile(), older);

  fill("first");
  log->log(LogCategory::bridge, "fits");  // "[00:00:00] fits\n" is 16 bytes: the file reaches 5 MiB - 4
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(std::filesystem::file_size(file), DebugLog::kMaxFileBytes - 4);

  log->log(LogCategory::bridge, "next");
  EXPECT_EQ(readFile(file), "[00:00:00] next\n");
  EXPECT_TRUE(readFile(older).starts_with("first\n"));
  EXPECT_TRUE(readFile(older).ends_with("[00:00:00] fits\n"));

  // The next rotation replaces the older file.
  fill("second");
  log->log(LogCategory::bridge, "again and again");
  EXPECT_EQ(readFile(file), "[00:00:00] again and again\n");
  EXPECT_TRUE(readFile(older).starts_with("second\n"));
}

}  // namespace
}  // namespace deskwave
