/*
 * Tests the settings store on two backends, then the SQLite backend alone, the JSON decoding
 * helpers and the private file writers. The parameterised tests run unchanged against the
 * in-memory and SQLite stores, covering typed getters, reads across mismatched types, concurrent
 * use and batched changes. The SQLite-only tests open a second raw sqlite3 connection to the same
 * file to plant bad rows, drop the table or add a refusing trigger, acting as another process
 * would. Each test gets its own TempHome, so files never carry over between tests, and modeOf with
 * ScopedUmask checks that files end up 0600 and folders 0700.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/files/file_append.h"

#include "platform/store/memory_settings_store.h"
#include "platform/store/sqlite_settings_store.h"
#include "platform/text/json_decode.h"
#include "support/temp_home.h"

namespace deskwave {
namespace {

enum class Backend { memory, sqlite };

// The test parameter picks the backend, so every TEST_P below runs once per store kind.
class SettingsStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The database lives under the temporary home's config folder; only the SQLite backend uses this
  // path.
  std::filesystem::path file() const { return home.path() / ".config" / "deskwave" / "settings.sqlite3"; }
  // Both backends come back as a shared SettingsStore; the SQLite open can return null, which each
  // test checks before use.
  std::shared_ptr<SettingsStore> open() {
    if (GetParam() == Backend::memory) return std::make_shared<MemorySettingsStore>();
    return SqliteSettingsStore::open(file());
  }
  testing::TempHome home;
};

TEST_P(SettingsStoreTest, TypedValuesAndDefaults) {
  // On a key that was never set, each getter returns its default: an empty optional, false, zero
  // or an empty list.
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->getString("k"));
  EXPECT_FALSE(s->getBool("k"));
  EXPECT_EQ(s->getInt("k"), 0);
  EXPECT_TRUE(s->getStringList("k").empty());
  EXPECT_FALSE(s->getData("k"));

  s->setString("str", "caf\u00E9");
  s->setString("empty", "");
  s->setBool("yes", true);
  s->setInt("num", -42);
  s->setStringList("list", {"Cursor", "", "\u00C4rger"});
  s->setData("blob", Bytes{0, 1, 0, 255});
  s->setData("none", Bytes{});

  EXPECT_EQ(s->getString("str"), "caf\u00E9");
  EXPECT_EQ(s->getString("empty"), "");
  EXPECT_TRUE(s->getBool("yes"));
  EXPECT_EQ(s->getInt("yes"), 1) << "a boolean reads as an integer";
  EXPECT_EQ(s->getInt("num"), -42);
  EXPECT_TRUE(s->getBool("num")) << "a non-zero integer reads as true";
  EXPECT_EQ(s->getStringList("list"), (StringList{"Cursor", "", "\u00C4rger"}));
  EXPECT_EQ(s->getData("blob"), (Bytes{0, 1, 0, 255}));
  EXPECT_EQ(s->getData("none"), Bytes{});
  // Other mismatched types read as absent.
  EXPECT_FALSE(s->getString("num"));
  EXPECT_FALSE(s->getData("str"));
  EXPECT_TRUE(s->getStringList("str").empty());
  EXPECT_FALSE(s->getBool("str"));

  s->setBool("yes", false);
  EXPECT_FALSE(s->getBool("yes"));
  s->remove("str");
  s->remove("never-there");
  EXPECT_FALSE(s->contains("str"));
  // flush is called before the last check, so values must still be readable after it on both
  // backends.
  s->flush();
  EXPECT_TRUE(s->contains("list"));
}

// What every typed getter reads for one stored value.
struct Reading {
  // Used both as the key the value is stored under and as the trace label.
  const char* name;
  SettingValue stored;
  // The remaining fields are what each getter must return for stored; asData distinguishes an
  // empty Bytes from an absent one.
  std::optional<std::string> asString;
  bool asBool;
  std::int64_t asInt;
  StringList asList;
  std::optional<Bytes> asData;
};

// Only the getter matching the stored kind returns the value, with booleans and integers readable
// as each other; for example "negative" stores -42 and reads as true from getBool and -42 from
// getInt, but as absent from getString. The NUL row is built with an explicit length of 3 so the
// zero byte stays inside the string.
const Reading kReadings[] = {
    {"text", std::string("caf\u00E9"), "caf\u00E9", false, 0, {}, std::nullopt},
    {"text with NUL", std::string("a\0b", 3), std::string("a\0b", 3), false, 0, {}, std::nullopt},
    {"empty text", std::string(), "", false, 0, {}, std::nullopt},
    {"true", true, std::nullopt, true, 1, {}, std::nullopt},
    {"false", false, std::nullopt, false, 0, {}, std::nullopt},
    {"zero", std::int64_t{0}, std::nullopt, false, 0, {}, std::nullopt},
    {"negative", std::int64_t{-42}, std::nullopt, true, -42, {}, std::nullopt},
    {"largest",
     std::numeric_limits<std::int64_t>::max(),
     std::nullopt,
     true,
     std::numeric_limits<std::int64_t>::max(),
     {},
     std::nullopt},
    {"smallest",
     std::numeric_limits<std::int64_t>::min(),
     std::nullopt,
     true,
     std::numeric_limits<std::int64_t>::min(),
     {},
     std::nullopt},
    {"list", StringList{"Cursor", "", "\u00C4rger", "quote \" back\\slash [1]"}, std::nullopt, false, 0,
     StringList{"Cursor", "", "\u00C4rger", "quote \" back\\slash [1]"}, std::nullopt},
    {"empty list", StringList{}, std::nullopt, false, 0, {}, std::nullopt},
    {"binary", Bytes{0, 1, 0, 255, 0}, std::nullopt, false, 0, {}, Bytes{0, 1, 0, 255, 0}},
    {"empty data", Bytes{}, std::nullopt, false, 0, {}, Bytes{}},
};

TEST_P(SettingsStoreTest, EveryGetterReadsEveryKindOfValue) {
  auto s = open();
  ASSERT_TRUE(s);
  for (const auto& r : kReadings) {
    SCOPED_TRACE(r.name);
    s->setValue(r.name, r.stored);
    // One shared key rewritten with each kind in turn: the new type replaces the old.
    s->setValue("shared", r.stored);
    // Each expectation is checked on the value's own key and on the shared key, which has just
    // changed type.
    for (const std::string_view key : {std::string_view(r.name), std::string_view("shared")}) {
      EXPECT_EQ(s->value(key), r.stored);
      EXPECT_TRUE(s->contains(key));
      EXPECT_EQ(s->getString(key), r.asString);
      EXPECT_EQ(s->getBool(key), r.asBool);
      EXPECT_EQ(s->getInt(key), r.asInt);
      EXPECT_EQ(s->getStringList(key), r.asList);
      EXPECT_EQ(s->getData(key), r.asData);
    }
  }
  // Each value kept its own key.
  for (const auto& r : kReadings) EXPECT_EQ(s->value(r.name), r.stored) << r.name;
  // Removing every named key leaves "shared" behind, showing remove touches only the key given.
  for (const auto& r : kReadings) s->remove(r.name);
  for (const auto& r : kReadings) EXPECT_FALSE(s->contains(r.name)) << r.name;
  EXPECT_TRUE(s->contains("shared"));
}

// Four threads each write 20 distinct integer keys and overwrite their own list key while reading
// a neighbour's list; afterwards each integer must read back exactly, e.g. "t2.5" as 2005, and
// each list must hold its thread's last key, "t2.19" for thread 2.
TEST_P(SettingsStoreTest, ConcurrentWritersAndReadersLoseNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 4;
  constexpr int kWrites = 20;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the thread still runs; s is
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        s->setInt(key, t * 1000 + i);
        s->setStringList("list." + std::to_string(t), {key});
        (void)s->getStringList("list." + std::to_string((t + 1) % kThreads));
      }
    });
  }
  // All threads are joined before checking, so every write has finished.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(s->getInt("t" + std::to_string(t) + "." + std::to_string(i)), t * 1000 + i);
    EXPECT_EQ(s->getStringList("list." + std::to_string(t)),
              StringList{"t" + std::to_string(t) + "." + std::to_string(kWrites - 1)});
  }
}

// A batch entry with nullopt removes its key and the others set theirs, applied in order; removing
// a key that is absent does not fail the batch, and an empty batch returns true.
TEST_P(SettingsStoreTest, ABatchMakesItsChangesInOrder) {
  auto s = open();
  ASSERT_TRUE(s);
  s->setString("gone", "x");
  s->setInt("kept", 7);
  EXPECT_TRUE(s->apply({{"gone", std::nullopt},
                        {"b", SettingValue(std::string("first"))},
                        {"b", SettingValue(Bytes{2, 0})},
                        {"never-there", std::nullopt},
                        {"list", SettingValue(StringList{"x"})}}));
  EXPECT_FALSE(s->contains("gone"));
  EXPECT_EQ(s->getData("b"), (Bytes{2, 0})) << "the later change of a key wins";
  EXPECT_EQ(s->getStringList("list"), StringList{"x"});
  EXPECT_EQ(s->getInt("kept"), 7);
  EXPECT_TRUE(s->apply({}));
}

// Creates one instance of every TEST_P above for each of the two backends.
INSTANTIATE_TEST_SUITE_P(Backends, SettingsStoreTest, ::testing::Values(Backend::memory, Backend::sqlite));

class SqliteSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / ".config" / "deskwave" / "settings.sqlite3"; }
  testing::TempHome home;
};

// Two separate opens of one file stand in for two processes; each sees the other's writes at once,
// and after both are closed a reopened store reads the value back from disk.
TEST_F(SqliteSettingsTest, PersistsPrivatelyAndIsSharedBetweenInstances) {
  auto first = SqliteSettingsStore::open(file());
  ASSERT_TRUE(first);
  auto second = SqliteSettingsStore::open(file());
  ASSERT_TRUE(second);
  first->setStringList("deskwave.selectedTools", {"Cursor"});
  EXPECT_EQ(second->getStringList("deskwave.selectedTools"), StringList{"Cursor"}) << "another process sees it at once";
  second->setBool("deskwave.keepAwake", true);
  EXPECT_TRUE(first->getBool("deskwave.keepAwake"));
  first.reset();
  second.reset();

  auto reopened = SqliteSettingsStore::open(file());
  EXPECT_EQ(reopened->getStringList("deskwave.selectedTools"), StringList{"Cursor"});
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The parent of the database path is a regular file, so open returns null and reports one error
// instead of throwing.
TEST_F(SqliteSettingsTest, AnUnusablePathIsReportedNotFatal) {
  std::ofstream(home.path() / "plain-file") << "x";
  std::vector<std::string> errors;
  auto store = SqliteSettingsStore::open(home.path() / "plain-file" / "settings.sqlite3",
                                         [&](const std::string& e) { errors.push_back(e); });
  EXPECT_FALSE(store);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Settings: cannot open"), std::string::npos);
}

TEST_F(SqliteSettingsTest, ACorruptStoredListReadsAsEmpty) {
  auto store = SqliteSettingsStore::open(file());
  store->setStringList("list", {"a"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  // The raw INSERT implies three columns: key, type and value; "mystery" is a type the store does
  // not know.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE settings SET value = 'not json' WHERE key = 'list';"
                         "INSERT INTO settings VALUES ('odd', 'mystery', 'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(store->getStringList("list").empty());
  EXPECT_FALSE(store->contains("odd")) << "an unknown type reads as absent";
}

// Returns 0 when the path cannot be stat'ed, so a missing file fails a 0600 or 0700 check.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets the process umask for one test.
class ScopedUmask {
 public:
  // umask returns the previous mask, kept so the destructor restores it and later tests run with
  // the usual mask.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// With a umask of 0, newly created files would be readable by everyone unless the store sets their
// modes itself; the write must also have created the -wal and -shm files, which the loop asserts
// exist.
TEST_F(SqliteSettingsTest, StaysPrivateUnderAPermissiveUmaskIncludingTheLogFiles) {
  ScopedUmask permissive(0);
  auto store = SqliteSettingsStore::open(file());
  ASSERT_TRUE(store);
  store->setString("deskwave.token", "secret");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  // The write-ahead log holds the same values as the database itself.
  for (const char* suffix : {"-wal", "-shm"}) {
    const auto side = file().string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(side)) << side;
    EXPECT_EQ(modeOf(side), 0600u) << side;
  }
}

TEST_F(SqliteSettingsTest, TightensAnExistingFileAndFolder) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()).close();  // an empty file is an empty database
  ::chmod(file().c_str(), 0644);
  ::chmod(file().parent_path().c_str(), 0755);
  // Opening an existing database tightens modes too, not only creating one: the file goes from
  // 0644 to 0600 and the folder from 0755 to 0700.
  auto store = SqliteSettingsStore::open(file());
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  store->setBool("b", true);
  EXPECT_TRUE(store->getBool("b"));
}

// Each unusable path yields a null store and exactly one error naming that path; the text file's
// content is compared afterwards to show open did not overwrite it.
TEST_F(SqliteSettingsTest, UnusablePathsAreReportedAndLeftAlone) {
  std::ofstream(home.path() / "plain-file") << "x";
  std::filesystem::create_directories(home.path() / "a-folder");
  const std::string junk = "this is a text file, not a database\n" + std::string(200, 'j');
  std::ofstream(home.path() / "notes.txt") << junk;

  const std::filesystem::path cases[] = {
      home.path() / "plain-file" / "settings.sqlite3",  // parent is a regular file
      home.path() / "a-folder",                         // the path is a folder
      home.path() / "notes.txt",                        // some other file
  };
  for (const auto& path : cases) {
    std::vector<std::string> errors;
    auto store = SqliteSettingsStore::open(path, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(store) << path;
    ASSERT_EQ(errors.size(), 1u) << path;
    EXPECT_NE(errors[0].find("Settings: cannot open " + path.string()), std::string::npos) << errors[0];
  }
  std::ifstream in(home.path() / "notes.txt");
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), junk) << "a file that is not ours must not be changed";
}

// Each value is stored with type 'list' and must read as absent from value and as empty from
// getStringList; the set covers non-JSON text, an empty string, SQL NULL, a blob, an object, a
// string, mixed or nested arrays, a null element, truncated JSON and a number.
TEST_F(SqliteSettingsTest, AnyMalformedStoredListReadsAsAbsent) {
  auto store = SqliteSettingsStore::open(file());
  ASSERT_TRUE(store);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  // What another program, an older version or a damaged disk may leave behind.
  const char* junk[] = {"'not json'",      "''",         "NULL",        "X'FF00'",
                        "'{\"a\":\"b\"}'", "'\"text\"'", "'[\"a\",1]'", "'[[\"a\"]]'",
                        "'[\"a\",null]'",  "'[\"a\"'",   "42"};
  for (const char* value : junk) {
    // INSERT OR REPLACE overwrites the previous junk row, so each value is read on its own.
    const std::string sql = std::string("INSERT OR REPLACE INTO settings VALUES ('list', 'list', ") + value + ")";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    EXPECT_FALSE(store->value("list")) << value;
    EXPECT_TRUE(store->getStringList("list").empty()) << value;
  }
  // A well-formed list written by another program reads normally.
  ASSERT_EQ(sqlite3_exec(db, "INSERT OR REPLACE INTO settings VALUES ('list', 'list', '[\"a\",\"\"]')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The well-formed list written through the raw connection reads back, keeping its empty element.
  EXPECT_EQ(store->getStringList("list"), (StringList{"a", ""}));
}

TEST_F(SqliteSettingsTest, AListWithInvalidUtf8IsStoredNotThrown) {
  auto store = SqliteSettingsStore::open(file());
  ASSERT_TRUE(store);
  // Storing must not throw even though the bytes 0xFF 0xFE are not valid UTF-8.
  EXPECT_NO_THROW(store->setStringList("list", {"Cursor", "bad \xff\xfe name", "\u00C4rger"}));
  const auto list = store->getStringList("list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "Cursor");
  EXPECT_EQ(list[1], "bad \uFFFD\uFFFD name") << "each invalid byte becomes a replacement character";
  EXPECT_EQ(list[2], "\u00C4rger");
}

// Once the table is dropped, each of set, value and remove adds exactly one error, and all errors
// start with "Settings: ".
TEST_F(SqliteSettingsTest, FailuresAfterOpeningAreReported) {
  std::vector<std::string> errors;
  auto store = SqliteSettingsStore::open(file(), [&](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(store);
  store->setString("k", "v");
  ASSERT_TRUE(errors.empty());
  // Another process removes the table underneath us.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE settings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  store->setString("k", "w");
  EXPECT_EQ(errors.size(), 1u) << "a lost write is reported";
  EXPECT_FALSE(store->value("k"));
  EXPECT_EQ(errors.size(), 2u) << "a failed read is reported";
  store->remove("k");
  EXPECT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e.rfind("Settings: ", 0), 0u) << e;
}

// The trigger aborts any insert of key "refused", the batch's last entry; apply returns false and
// reports once, and the earlier change to "a" and removal of "b" are undone with it.
TEST_F(SqliteSettingsTest, ABatchThatFailsPartWayChangesNothing) {
  std::vector<std::string> errors;
  auto store = SqliteSettingsStore::open(file(), [&](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(store);
  store->setString("a", "old");
  store->setString("b", "old");
  // Another process refuses one key.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'refused' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  EXPECT_FALSE(
      store->apply({{"a", SettingValue(std::string("new"))}, {"b", std::nullopt}, {"refused", SettingValue(true)}}));
  EXPECT_EQ(errors.size(), 1u) << "the failure is reported";
  EXPECT_EQ(store->getString("a"), "old");
  EXPECT_EQ(store->getString("b"), "old");

  // No transaction is left open: later writes reach other processes.
  EXPECT_TRUE(store->apply({{"a", SettingValue(std::string("new"))}, {"b", std::nullopt}}));
  store->setString("c", "written");
  // A fresh connection sees the later writes only if they were committed, which would not happen
  // if the failed batch had left its transaction open.
  auto other = SqliteSettingsStore::open(file());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getString("a"), "new");
  EXPECT_FALSE(other->contains("b"));
  EXPECT_EQ(other->getString("c"), "written");
  // The raw connection is closed only after the checks; the trigger it created stays in the file.
  sqlite3_close(db);
}

// json::parse runs the decoder on the parsed document and returns empty if any required key is
// missing or mistyped; optional keys read null or missing as absent, and extra keys are ignored.
TEST(JsonDecodeTest, RequiredKeysMustBePresentAndTyped) {
  const auto parsed = json::parse(R"({"a":"x","b":true,"n":null,"extra":[1]})", [](const nlohmann::json& j) {
    return std::make_tuple(json::requireString(j, "a"), json::requireBool(j, "b"), json::optionalString(j, "n"),
                           json::optionalString(j, "missing"));
  });
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<0>(*parsed), "x");
  EXPECT_TRUE(std::get<1>(*parsed));
  EXPECT_FALSE(std::get<2>(*parsed)) << "null reads as absent";
  EXPECT_FALSE(std::get<3>(*parsed));

  auto requireA = [](const nlohmann::json& j) { return json::requireString(j, "a"); };
  EXPECT_FALSE(json::parse(R"({"a":1})", requireA));
  EXPECT_FALSE(json::parse(R"({"b":"x"})", requireA));
  // A top-level array has no keys, so the required key cannot be found and parsing fails.
  EXPECT_FALSE(json::parse(R"(["a"])", requireA));
  EXPECT_FALSE(json::parse("{", requireA));
  // An optional key present with the wrong type, here a number, still fails the whole parse.
  EXPECT_FALSE(json::parse(R"({"a":"x","o":5})", [](const nlohmann::json& j) { return json::optionalString(j, "o"); }));
}

// Each literal is placed as the value of "k" beside an unrelated key; every helper succeeds only
// for its own JSON type, and the optional helpers also accept null.
TEST(JsonDecodeTest, EachHelperAcceptsOnlyItsType) {
  enum Kind { string, boolean, number, null, other };
  const std::pair<const char*, Kind> values[] = {
      {R"("x")", string}, {R"("")", string}, {"true", boolean}, {"false", boolean}, {"3", number},
      {"-1.5", number},   {"null", null},    {"[]", other},     {"{}", other},      {R"(["x"])", other},
  };
  for (const auto& [literal, kind] : values) {
    SCOPED_TRACE(literal);
    const std::string text = std::string(R"({"other":1,"k":)") + literal + "}";
    auto decodes = [&](auto helper) {
      // The comma operator drops the helper's result and returns true, so only whether the helper
      // succeeds is compared.
      return json::parse(text, [&](const nlohmann::json& j) { return (helper(j, "k"), true); }).has_value();
    };
    EXPECT_EQ(decodes(json::requireString), kind == string);
    EXPECT_EQ(decodes(json::requireBool), kind == boolean);
    EXPECT_EQ(decodes(json::requireNumber), kind == number);
    EXPECT_EQ(decodes(json::optionalString), kind == string || kind == null);
    EXPECT_EQ(decodes(json::optionalBool), kind == boolean || kind == null);
  }
  const auto decimal =
      json::parse(R"({"n":-1.5})", [](const nlohmann::json& j) { return json::requireNumber(j, "n"); });
  EXPECT_EQ(decimal, -1.5);
  const auto flag = json::parse(R"({"b":false})", [](const nlohmann::json& j) { return json::optionalBool(j, "b"); });
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag, std::optional<bool>(false));
  // Bad JSON of any kind fails as a whole.
  for (const char* bad : {"", "{\"k\":", "{\"k\":1}}", "{'k':1}", "nul", "{\"k\":\"\xff\"}"})
    EXPECT_FALSE(json::parse(bad, [](const nlohmann::json&) { return true; })) << bad;
}

// writeNewFile creates a file as 0600 even with a umask of 0, reports exists rather than replacing
// one, and fails when the folder is missing; an empty content still creates the file.
TEST(FileWriteTest, NewFilesArePrivateAndNeverReplaced) {
  testing::TempHome home;
  ScopedUmask permissive(0);
  const auto file = home.path() / "reply.txt";
  EXPECT_EQ(writeNewFile(file, "first"), NewFileResult::written);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(writeNewFile(file, "second"), NewFileResult::exists);
  EXPECT_EQ(writeNewFile(home.path() / "missing" / "x.txt", "x"), NewFileResult::failed);
  EXPECT_EQ(writeNewFile(home.path() / "empty.txt", ""), NewFileResult::written);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "empty.txt"));

  const auto log = home.path() / "debug.log";
  // appendToFile creates a missing file as 0600 and appends to an existing one, including a file
  // made by writeNewFile, but fails for a missing folder or a directory.
  EXPECT_TRUE(appendToFile(log, "one\n"));
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_TRUE(appendToFile(log, std::string("two\0\n", 5)));
  EXPECT_TRUE(appendToFile(file, "+"));
  EXPECT_FALSE(appendToFile(home.path() / "missing" / "x.log", "x"));
  EXPECT_FALSE(appendToFile(home.path(), "x")) << "a folder cannot be appended to";

  // Binary mode with rdbuf reads every byte, so the embedded NUL in the log compares exactly.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  EXPECT_EQ(read(file), "first+");
  EXPECT_EQ(read(log), std::string("one\ntwo\0\n", 9));
}

}  // namespace
}  // namespace deskwave
