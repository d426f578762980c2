/*
 * Tests the JSON form of message lists and MessageStore, which routes each inserted message to a
 * built-in list (cursor, codex, code) or to a per-name extra list and persists them in a
 * SettingsStore. The JSON tests pin the timestamp encoding and show that one bad record makes a
 * whole list unreadable. The store tests build stores over in-memory or SQLite settings and
 * compare what a fresh store reloads with what the live one publishes. Storage is a base array
 * under "deskwave.mac.<list>" plus arrays under numbered "deskwave.mac.appended.<list>.<n>" keys.
 * CountingSettingsStore wraps the settings to measure write volume and to make one batch fail.
 */
#include "delivery/message_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "delivery/message.h"
#include "platform/store/memory_settings_store.h"
#include "platform/store/sqlite_settings_store.h"
#include "platform/text/text.h"
#include "support/temp_home.h"

namespace deskwave {
namespace {

// UUID-shaped ids are needed because decoding rejects an id that is not a UUID (see "not-a-uuid"
// below).
constexpr const char* kIdA = "6B1E2F3A-4C5D-4E6F-8A7B-9C0D1E2F3A4B";
constexpr const char* kIdB = "0F9E8D7C-6B5A-4938-A7B6-C5D4E3F2A1B0";

// Unix time in seconds, with fractions that a double holds exactly.
WallTime unixTime(double seconds) {
  // duration_cast truncates toward zero. Fractions such as .25, .5 and .75 convert exactly, so
  // round-tripped values compare equal.
  return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// --- Message JSON ----------------------------------------------------------

TEST(MessageJsonTest, TimestampCountsSecondsFrom2001) {
  // Unix 978307200 encodes as timestamp 0, so encoding subtracts that offset: 978307200 + 86400.25
  // gives 86400.25, and 978307200 − 1.5 gives −1.5.
  const std::vector<Message> messages{
      {kIdA, "at the reference date", unixTime(978307200), true},
      {kIdB, "later", unixTime(978307200 + 86400.25), false},
      {kIdA, "before", unixTime(978307200 - 1.5), false},
  };
  const auto array = nlohmann::json::parse(messagesToJson(messages));
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0], (nlohmann::json{
                          {"id", kIdA}, {"text", "at the reference date"}, {"timestamp", 0.0}, {"isReceived", true}}));
  EXPECT_TRUE(array[1]["timestamp"].is_number_float());
  EXPECT_DOUBLE_EQ(array[1]["timestamp"].get<double>(), 86400.25);
  EXPECT_DOUBLE_EQ(array[2]["timestamp"].get<double>(), -1.5);
  EXPECT_EQ(array[1]["isReceived"], false);

  // Encoding then decoding returns the same messages, including the negative and fractional
  // timestamps.
  EXPECT_EQ(messagesFromJson(messagesToJson(messages)), messages);
}

TEST(MessageJsonTest, DecodesRecordsWrittenElsewhere) {
  // Decoding adds the offset back: 788918400.5 + 978307200 = 1767225600.5, and 12 becomes
  // 978307212. The unknown "unknown" member is ignored.
  const auto decoded = messagesFromJson(
      std::string(R"([{"id":")") + kIdA + R"(","text":"from the phone","timestamp":788918400.5,"isReceived":true},)" +
      R"({"id":")" + kIdB + R"(","text":"no flag","timestamp":12,"unknown":{"x":1}}])");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0], (Message{kIdA, "from the phone", unixTime(1767225600.5), true}));
  EXPECT_EQ((*decoded)[1], (Message{kIdB, "no flag", unixTime(978307212), false}))
      << "a missing \"isReceived\" reads as false";
  // An empty array decodes to an empty list, not to nullopt.
  EXPECT_EQ(messagesFromJson("[]"), std::vector<Message>{});
}

TEST(MessageJsonTest, RejectsListWithAnyBadRecord) {
  const std::string good = std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":1})";
  // Each entry has exactly one defect: no id, a non-UUID id, a numeric id, no text, no timestamp,
  // a string timestamp, a non-boolean isReceived, a timestamp out of clock range, or a non-object
  // record.
  const std::string bad[] = {
      R"({"text":"ok","timestamp":1})",
      R"({"id":"not-a-uuid","text":"ok","timestamp":1})",
      R"({"id":42,"text":"ok","timestamp":1})",
      std::string(R"({"id":")") + kIdA + R"(","timestamp":1})",
      std::string(R"({"id":")") + kIdA + R"(","text":"ok"})",
      std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":"1"})",
      std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":1,"isReceived":"yes"})",
      // Further from 2001 than the clock can represent.
      std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":1e300})",
      std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":-1e19})",
      R"("just text")",
  };
  for (const auto& record : bad) {
    // Each bad record follows a good one, so a failure here means the whole list is rejected, not
    // just the bad record skipped.
    EXPECT_FALSE(messagesFromJson("[" + good + "," + record + "]").has_value()) << record;
  }
  EXPECT_FALSE(messagesFromJson(good).has_value()) << "a single object is not a list";
  // Truncated JSON fails. The next check shows the good record alone decodes, so the failures come
  // from the bad parts.
  EXPECT_FALSE(messagesFromJson("[" + good).has_value());
  EXPECT_TRUE(messagesFromJson("[" + good + "]").has_value());
}

// --- The store -------------------------------------------------------------

class MessageStoreTest : public ::testing::Test {
 protected:
  // The stored list under `key`, which must be a data value holding a JSON array.
  nlohmann::json stored(const std::string& key) const {
    // Reports a missing key as a non-fatal failure and returns null. Parsing has exceptions
    // disabled, so bad bytes give a discarded, non-array value.
    auto data = settings->getData(key);
    if (!data) {
      ADD_FAILURE() << "no data stored under " << key;
      return nullptr;
    }
    auto value = nlohmann::json::parse(std::string(data->begin(), data->end()), nullptr, false);
    EXPECT_TRUE(value.is_array()) << key;
    return value;
  }

  // Writes raw bytes under the store's prefix, so tests can plant invalid JSON or histories before
  // a store is built.
  void storeJson(const std::string& listKey, const std::string& json) {
    settings->setData("deskwave.mac." + listKey, bytesOf(json));
  }

  // The list under `listKey` as the settings hold it: the base array, then the
  // arrays appended after it under numbered keys.
  std::vector<Message> persisted(const std::string& listKey) const {
    // An unreadable base counts as empty. Appended arrays are read from index 0 up to the first
    // missing key, so a record after a gap is never included.
    auto list = messagesFromJson(stored("deskwave.mac." + listKey).dump()).value_or(std::vector<Message>{});
    for (int n = 0;; ++n) {
      auto data = settings->getData("deskwave.mac.appended." + listKey + "." + std::to_string(n));
      if (!data) break;
      auto appended = messagesFromJson(std::string(data->begin(), data->end()));
      EXPECT_TRUE(appended.has_value()) << listKey << " " << n;
      if (appended) list.insert(list.end(), appended->begin(), appended->end());
    }
    return list;
  }

  // All test messages share one timestamp and are marked not received.
  Message message(std::string text) { return Message::make(std::move(text), unixTime(1767225600.75), false); }

  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
};

TEST_F(MessageStoreTest, BuiltInTargetsMatchInAnyCase) {
  struct Case {
    std::string target;
    std::string list;
    std::string shown;
  };
  const Case cases[] = {
      {"cursor", "cursor", "Cursor"}, {"CURSOR", "cursor", "Cursor"}, {"Codex", "codex", "Codex"},
      {"cOdEx", "codex", "Codex"},    {"code", "code", "Code"},       {"CODE", "code", "Code"},
  };
  for (const auto& c : cases) {
    // Fresh settings per case, so `contains` sees only the key written by this insertion.
    settings = std::make_shared<MemorySettingsStore>();
    MessageStore store(settings);
    const auto m = message("to " + c.target);
    store.insert(m, c.target);

    // Points at each published built-in list, so the loop can check that only the matching list
    // holds the message and only its key exists in settings.
    const std::map<std::string, const std::vector<Message>*> lists{
        {"cursor", &store.cursor.get()}, {"codex", &store.codex.get()}, {"code", &store.code.get()}};
    for (const auto& [name, list] : lists) {
      EXPECT_EQ(*list, name == c.list ? std::vector<Message>{m} : std::vector<Message>{}) << c.target << " " << name;
      EXPECT_EQ(settings->contains("deskwave.mac." + name), name == c.list) << c.target << " " << name;
    }
    EXPECT_TRUE(store.extra.get().empty()) << c.target;
    EXPECT_EQ(persisted(c.list), std::vector<Message>{m}) << c.target;
    // The reported target is the built-in's own spelling whatever case was inserted, e.g. "cOdEx"
    // reports "Codex".
    EXPECT_EQ(store.lastAddedTarget.get(), c.shown) << c.target;
  }
}

TEST_F(MessageStoreTest, AppendsInOrderAndStoresEveryEntry) {
  MessageStore store(settings);
  const auto a = message("first");
  const auto b = message("second");
  store.insert(a, "Cursor");
  store.insert(b, "cursor");
  EXPECT_EQ(store.cursor.get(), (std::vector<Message>{a, b}));
  EXPECT_EQ(persisted("cursor"), (std::vector<Message>{a, b}));
}

// Extra lists are keyed by the first spelling seen, while their settings keys use the lowercase
// name, e.g. "extra.gemini pro". "codex-cli" does not fold into the codex list.
TEST_F(MessageStoreTest, OtherTargetsShareTheFirstSpelling) {
  MessageStore store(settings);
  const auto a = message("a");
  const auto b = message("b");
  const auto c = message("c");
  const auto d = message("d");
  const auto e = message("e");
  store.insert(a, "claude");
  EXPECT_EQ(store.lastAddedTarget.get(), "claude");
  store.insert(b, "Claude");
  store.insert(c, "CLAUDE");
  store.insert(d, "Gemini Pro");
  store.insert(e, "codex-cli");

  const std::map<std::string, std::vector<Message>> expected{
      {"claude", {a, b, c}}, {"Gemini Pro", {d}}, {"codex-cli", {e}}};
  EXPECT_EQ(store.extra.get(), expected);
  EXPECT_TRUE(store.codex.get().empty()) << "only the exact name selects a built-in list";
  EXPECT_EQ(store.lastAddedTarget.get(), "codex-cli");
  EXPECT_EQ(persisted("extra.claude"), (std::vector<Message>{a, b, c}));
  EXPECT_EQ(persisted("extra.gemini pro"), std::vector<Message>{d});
  EXPECT_EQ(persisted("extra.codex-cli"), std::vector<Message>{e});

  // A later spelling joins the existing list, and lastAddedTarget reports the stored spelling, not
  // the one passed.
  store.insert(message("f"), "gemini PRO");
  EXPECT_EQ(store.lastAddedTarget.get(), "Gemini Pro");
  EXPECT_EQ(store.extra.get().at("Gemini Pro").size(), 2u);
}

// Case folding also covers non-ASCII letters: "Ärger" and "ärger" share one list persisted under
// "extra.ärger".
TEST_F(MessageStoreTest, OtherTargetsCompareBeyondAscii) {
  MessageStore store(settings);
  store.insert(message("one"), "Ärger");
  store.insert(message("two"), "ärger");
  ASSERT_EQ(store.extra.get().size(), 1u);
  EXPECT_EQ(store.extra.get().at("Ärger").size(), 2u);
  EXPECT_EQ(store.lastAddedTarget.get(), "Ärger");
  EXPECT_EQ(persisted("extra.ärger").size(), 2u);
}

TEST_F(MessageStoreTest, AddTickChangesOnEveryInsert) {
  MessageStore store(settings);
  // The list starts with the current tick, and the observer appends each change: four inserts give
  // five distinct values, even when the same message is inserted twice.
  std::vector<std::string> ticks{store.addTick.get()};
  store.addTick.observe([&](const std::string& tick) { ticks.push_back(tick); });

  const auto same = message("same text");
  store.insert(same, "Cursor");
  store.insert(same, "Cursor");
  store.insert(message("same text"), "Claude");
  store.insert(message("same text"), "Claude");

  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()).size(), 5u);
  EXPECT_EQ(store.cursor.get().size(), 2u);
}

// Built-in lists load from their keys regardless of selection. Extras load only for selected
// names, looked up under the lowercase name and published under the selected spelling. Per the
// expectations, "Cursor", "Codex" and "Code" load no extra, while "cursor" loads extra.cursor.
// "Empty" (an empty array) and "Missing" (no key) publish nothing, and "unselected" is not read.
TEST_F(MessageStoreTest, LoadsSelectedExtraToolsAsSpelled) {
  storeJson("cursor", messagesToJson({{kIdA, "cursor history", unixTime(1e9), true}}));
  storeJson("codex", messagesToJson({{kIdB, "codex history", unixTime(1e9), false}}));
  storeJson("code", messagesToJson({{kIdA, "code history", unixTime(1e9), true}}));
  storeJson("extra.claude", messagesToJson({{kIdA, "claude history", unixTime(1e9), false}}));
  storeJson("extra.gemini", messagesToJson({{kIdB, "gemini history", unixTime(1e9), true}}));
  storeJson("extra.cursor", messagesToJson({{kIdB, "a tool named cursor", unixTime(1e9), false}}));
  storeJson("extra.codex", messagesToJson({{kIdB, "never loaded", unixTime(1e9), false}}));
  storeJson("extra.empty", "[]");
  storeJson("extra.unselected", messagesToJson({{kIdB, "not selected", unixTime(1e9), false}}));
  settings->setStringList("deskwave.selectedTools",
                          {"Cursor", "Codex", "Code", "Claude", "GeMini", "cursor", "Empty", "Missing"});

  MessageStore store(settings);

  EXPECT_EQ(store.cursor.get(), (std::vector<Message>{{kIdA, "cursor history", unixTime(1e9), true}}));
  EXPECT_EQ(store.codex.get(), (std::vector<Message>{{kIdB, "codex history", unixTime(1e9), false}}));
  EXPECT_EQ(store.code.get(), (std::vector<Message>{{kIdA, "code history", unixTime(1e9), true}}));

  std::map<std::string, std::string> loaded;
  for (const auto& [name, list] : store.extra.get()) {
    ASSERT_EQ(list.size(), 1u) << name;
    loaded[name] = list[0].text;
  }
  const std::map<std::string, std::string> expected{
      {"Claude", "claude history"}, {"GeMini", "gemini history"}, {"cursor", "a tool named cursor"}};
  EXPECT_EQ(loaded, expected);

  // The loaded spelling is the one later insertions use.
  store.insert(message("more"), "gemini");
  // "gemini" is appended to the list published as "GeMini".
  EXPECT_EQ(store.extra.get().at("GeMini").size(), 2u);
  EXPECT_EQ(store.lastAddedTarget.get(), "GeMini");
}

// Covers invalid JSON, an empty value, an object, a record without a timestamp, a good record
// followed by a bad one, and bytes that are not UTF-8. Each must load as empty without throwing,
// and a later insert starts the list afresh.
TEST_F(MessageStoreTest, UnreadableStoredListsLoadEmpty) {
  const std::string good = std::string(R"({"id":")") + kIdA + R"(","text":"ok","timestamp":1})";
  const std::string unreadable[] = {
      "not json",
      "",
      "{}",
      R"([{"id":")" + std::string(kIdA) + R"(","text":"no time"}])",
      "[" + good + R"(,{"id":")" + kIdB + R"(","text":"no time"}])",
      "\xFF\xFE[",
  };
  for (const auto& json : unreadable) {
    settings = std::make_shared<MemorySettingsStore>();
    storeJson("codex", json);
    storeJson("extra.claude", json);
    settings->setStringList("deskwave.selectedTools", {"Claude"});

    std::unique_ptr<MessageStore> store;
    ASSERT_NO_THROW(store = std::make_unique<MessageStore>(settings)) << json;
    EXPECT_TRUE(store->codex.get().empty()) << json;
    EXPECT_TRUE(store->extra.get().empty()) << json;

    const auto m = message("fresh");
    store->insert(m, "codex");
    EXPECT_EQ(store->codex.get(), std::vector<Message>{m}) << json;
  }

  // A value of another kind than data is not a list either.
  settings = std::make_shared<MemorySettingsStore>();
  // A string value under a list key is ignored; only data values are read as lists.
  settings->setString("deskwave.mac.code", "[" + good + "]");
  EXPECT_TRUE(MessageStore(settings).code.get().empty());
}

// --- Storage growth, caps and reloading ------------------------------------

// Hands everything on to `inner`, counting the bytes of the values written and
// how often each key was written, and refusing a batch while `refuse` is set.
class CountingSettingsStore final : public SettingsStore {
 public:
  explicit CountingSettingsStore(std::shared_ptr<SettingsStore> inner) : inner_(std::move(inner)) {}

  std::optional<SettingValue> value(std::string_view key) const override { return inner_->value(key); }
  void setValue(std::string_view key, SettingValue v) override {
    count(key, v);
    inner_->setValue(key, std::move(v));
  }
  void remove(std::string_view key) override { inner_->remove(key); }
  // Refusal is one-shot: the flag is cleared and nothing is forwarded, so the next batch goes
  // through. Tests read the cleared flag as proof a batch was attempted. setValue writes are
  // counted but never refused, and removals are not counted.
  bool apply(const std::vector<SettingChange>& changes) override {
    if (refuse) {
      refuse = false;
      return false;
    }
    for (const auto& change : changes)
      if (change.value) count(change.key, *change.value);
    return inner_->apply(changes);
  }
  void flush() override { inner_->flush(); }

  std::size_t bytesWritten = 0;
  std::map<std::string, int> writesOf;
  bool refuse = false;

 private:
  // Only data and string values add to bytesWritten; a value of any other kind still counts as one
  // write of its key.
  void count(std::string_view key, const SettingValue& v) {
    if (const auto* data = std::get_if<Bytes>(&v)) bytesWritten += data->size();
    if (const auto* text = std::get_if<std::string>(&v)) bytesWritten += text->size();
    ++writesOf[std::string(key)];
  }

  std::shared_ptr<SettingsStore> inner_;
};

// Every list a store publishes.
struct Lists {
  // The default == lets a whole store snapshot be compared in one assertion.
  std::vector<Message> cursor, codex, code;
  std::map<std::string, std::vector<Message>> extra;
  bool operator==(const Lists&) const = default;
};

Lists listsOf(const MessageStore& store) {
  return {store.cursor.get(), store.codex.get(), store.code.get(), store.extra.get()};
}

// A text of exactly `size` bytes that starts with `n`.
std::string textOfSize(std::size_t n, std::size_t size) {
  // The prefix gives a decimal index, a newline, a quote and a two-byte é, so JSON escaping and
  // multibyte text are exercised. Padding repeats 'a' + n % 26: n = 3, size 10 gives the 5-byte
  // prefix plus five 'd's. A size below the prefix length truncates it.
  auto text = std::to_string(n) + "\n\"\u00E9";
  text.resize(size, static_cast<char>('a' + n % 26));
  return text;
}

class MessageStoreStorageTest : public MessageStoreTest {
 protected:
  // Writes through `counting` land in `settings`, so MessageStore(settings) reloads exactly what
  // the counted store wrote.
  std::shared_ptr<CountingSettingsStore> counting = std::make_shared<CountingSettingsStore>(settings);
};

TEST_F(MessageStoreStorageTest, ReloadingGivesTheSameListsAcrossRewrites) {
  struct Insert {
    std::string target;
    std::size_t size;
  };
  struct Case {
    std::string name;
    std::string oldCodexBase;  // stored before the first insertion, when not empty
    std::vector<Insert> inserts;
    std::size_t reloadEvery;
  };
  auto repeat = [](std::size_t count, auto insertAt) {
    std::vector<Insert> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(insertAt(i));
    return out;
  };
  const std::vector<std::string> targets{"cursor", "Codex", "CODE", "Claude", "claude", "Gemini Pro", "gemini pro"};
  // Cases cover entries growing 37 bytes at a time, seven spellings over five lists, more entries
  // than the cap, texts of 1 MiB and up, a single 9 MiB text, many small entries after a large
  // stored base, and a list stored before the first insertion.
  const Case cases[] = {
      {"growing entries", "",
       repeat(60,
              [](std::size_t i) {
                return Insert{"Cursor", 10 + i * 37};
              }),
       1},
      {"several lists and spellings", "",
       repeat(140,
              [&](std::size_t i) {
                return Insert{targets[i % targets.size()], 20 + (i * 131) % 700};
              }),
       1},
      {"beyond the entry cap", "",
       repeat(1150,
              [](std::size_t i) {
                return Insert{"codex", 20 + i % 7};
              }),
       23},
      {"beyond the byte cap", "",
       repeat(14,
              [](std::size_t i) {
                return Insert{"Claude", (std::size_t{1} << 20) + i * 100'000};
              }),
       1},
      {"an entry larger than the byte cap",
       "",
       {{"code", 100}, {"code", 9 << 20}, {"code", 50}, {"code", 50}, {"code", 3 << 20}, {"code", 6 << 20}},
       1},
      {"many small entries after a large one", messagesToJson({{kIdA, std::string(200'000, 'x'), unixTime(1e9), true}}),
       repeat(1150,
              [](std::size_t i) {
                return Insert{"codex", 20 + i % 7};
              }),
       23},
      {"continuing a stored list",
       messagesToJson({{kIdA, "kept", unixTime(1e9), true}, {kIdB, "too", unixTime(2e9), false}}),
       repeat(40,
              [](std::size_t i) {
                return Insert{"Codex", 100 + i};
              }),
       1},
  };
  // Selecting Claude and Gemini Pro makes the reloaded store publish those extras, so the
  // comparison covers them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings = std::make_shared<MemorySettingsStore>();
    counting = std::make_shared<CountingSettingsStore>(settings);
    settings->setStringList("deskwave.selectedTools", {"Claude", "Gemini Pro"});
    if (!c.oldCodexBase.empty()) storeJson("codex", c.oldCodexBase);

    MessageStore store(counting);
    for (std::size_t i = 0; i < c.inserts.size(); ++i) {
      store.insert(message(textOfSize(i, c.inserts[i].size)), c.inserts[i].target);
      // Reloads after insertion i when i % reloadEvery == 0 and after the last one. With 1150
      // inserts and reloadEvery 23, that is at 0, 23, …, 1127 and 1149.
      if (i % c.reloadEvery != 0 && i + 1 != c.inserts.size()) continue;
      // Reloading through plain `settings` keeps these reads out of the counts.
      ASSERT_EQ(listsOf(MessageStore(settings)), listsOf(store)) << "after insertion " << i;
      // Appended indices must stay below kMaxEntries; the key at that index must never exist.
      for (const auto* list : {"cursor", "codex", "code", "extra.claude", "extra.gemini pro"})
        ASSERT_FALSE(settings->contains(MessageStore::appendedKey(list, MessageStore::kMaxEntries)))
            << "no more entries are appended than a list keeps: " << list;
    }
    // Takes the largest write count over keys that are not appended keys. At least 2 means some
    // list's base array was rewritten after its first write.
    int rewrites = 0;
    for (const auto& [key, writes] : counting->writesOf)
      if (key.rfind("deskwave.mac.appended.", 0) != 0) rewrites = std::max(rewrites, writes);
    EXPECT_GE(rewrites, 2) << "some list was written whole more than once";
  }
}

// `inserted` sums each message's one-element JSON array, so the bound compares written bytes with
// encoded bytes, e.g. 1200 entries of 40-byte text.
TEST_F(MessageStoreStorageTest, BytesWrittenGrowWithTheBytesInserted) {
  struct Case {
    std::size_t count;
    std::size_t size;
  };
  for (const auto& c : {Case{40, std::size_t{1} << 20}, Case{300, 2000}, Case{1200, 40}, Case{5, 100}}) {
    SCOPED_TRACE(std::to_string(c.count) + " entries of " + std::to_string(c.size) + " bytes");
    settings = std::make_shared<MemorySettingsStore>();
    counting = std::make_shared<CountingSettingsStore>(settings);
    MessageStore store(counting);
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      const auto m = message(textOfSize(i, c.size));
      inserted += messagesToJson({m}).size();
      store.insert(m, "Cursor");
    }
    // Rewriting the whole list on every insertion would write about
    // count / 2 times the bytes inserted.
    EXPECT_LT(counting->bytesWritten, 3 * inserted);
    // Records the measured total as a test property in the test report.
    RecordProperty("bytesWritten" + std::to_string(c.count) + "x" + std::to_string(c.size),
                   std::to_string(counting->bytesWritten));
  }
}

// Per the expectations, eight 1 MiB texts are all kept while a ninth drops the oldest. A newest
// entry beyond the byte cap is kept alone, and the next entry then drops everything older than
// that large entry.
TEST_F(MessageStoreStorageTest, EachListDropsItsOldestEntriesBeyondTheCaps) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::size_t> sizes;
    std::size_t firstKept;
  };
  const Case cases[] = {
      {"at the entry cap", "Cursor", std::vector<std::size_t>(MessageStore::kMaxEntries, 10), 0},
      {"beyond the entry cap", "Cursor", std::vector<std::size_t>(MessageStore::kMaxEntries + 3, 10), 3},
      {"exactly the byte cap", "Claude", std::vector<std::size_t>(8, MiB), 0},
      {"beyond the byte cap", "Claude", std::vector<std::size_t>(9, MiB), 1},
      {"larger entries beyond the byte cap", "code", {3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB}, 2},
      {"a newest entry larger than the cap", "codex", {10, 9 * MiB}, 1},
      {"after an entry larger than the cap", "codex", {10, 9 * MiB, 20}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings = std::make_shared<MemorySettingsStore>();
    settings->setStringList("deskwave.selectedTools", {"Claude"});
    MessageStore store(settings);
    std::vector<Message> inserted;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      inserted.push_back(message(textOfSize(i, c.sizes[i])));
      store.insert(inserted.back(), c.target);
    }
    // The expected list is the inserted suffix starting at firstKept.
    const std::vector<Message> expected(inserted.begin() + static_cast<std::ptrdiff_t>(c.firstKept), inserted.end());
    // A built-in is chosen by the lowercase target; any other target is looked up among extras by
    // its exact spelling.
    auto published = [&](const MessageStore& s) {
      const auto t = lowercased(c.target);
      if (t == "cursor") return s.cursor.get();
      if (t == "codex") return s.codex.get();
      if (t == "code") return s.code.get();
      return s.extra.get().at(c.target);
    };
    EXPECT_EQ(published(store), expected);
    // A reloaded store publishes the same capped list, so the cap holds for stored data as well.
    EXPECT_EQ(published(MessageStore(settings)), expected);
  }

  // A stored list beyond the cap loads capped too.
  settings = std::make_shared<MemorySettingsStore>();
  std::vector<Message> old;
  // The stored list is 100 entries over the cap, so loading keeps only the newest kMaxEntries.
  for (std::size_t i = 0; i < MessageStore::kMaxEntries + 100; ++i) old.push_back(message(textOfSize(i, 8)));
  storeJson("cursor", messagesToJson(old));
  EXPECT_EQ(MessageStore(settings).cursor.get(), std::vector<Message>(old.begin() + 100, old.end()));
}

TEST_F(MessageStoreStorageTest, AListStoredByAnEarlierVersionLoadsAndStaysAsItIs) {
  // Members in another order, a missing isReceived and escaped text; the record decodes all the
  // same.
  const std::string old = std::string(R"([{"timestamp":12,"text":"caf\u00e9\n","id":")") + kIdA +
                          R"("},{"isReceived":true,"id":")" + kIdB +
                          R"(","text":"a reply with more words in it than the prompt had","timestamp":788918400.5}])";
  storeJson("cursor", old);
  storeJson("extra.claude", old);
  settings->setStringList("deskwave.selectedTools", {"Claude"});
  const auto expected = messagesFromJson(old).value();

  MessageStore store(counting);
  EXPECT_EQ(store.cursor.get(), expected);
  EXPECT_EQ(store.extra.get().at("Claude"), expected);

  const auto m = message("short");
  store.insert(m, "cursor");
  // Appending a small entry must leave the base bytes untouched and write only the new entry's
  // JSON.
  EXPECT_EQ(settings->getData("deskwave.mac.cursor"), bytesOf(old)) << "a small entry leaves the stored list alone";
  EXPECT_EQ(counting->bytesWritten, messagesToJson({m}).size());
  auto withNew = expected;
  withNew.push_back(m);
  EXPECT_EQ(MessageStore(settings).cursor.get(), withNew);
}

// Each insert helper call sets whether the next batch is refused, then checks that the live list
// always holds every insert even when storage failed.
TEST_F(MessageStoreStorageTest, AFailedWriteIsMadeGoodByTheNextInsertion) {
  MessageStore store(counting);
  std::vector<Message> inserted;
  auto insert = [&](std::size_t size, bool refused) {
    inserted.push_back(message(textOfSize(inserted.size(), size)));
    counting->refuse = refused;
    store.insert(inserted.back(), "Codex");
    EXPECT_FALSE(counting->refuse) << "the insertion wrote";
    EXPECT_EQ(store.codex.get(), inserted);
  };
  auto reloaded = [&] { return MessageStore(settings).codex.get(); };
  auto firstInserted = [&](std::size_t count) {
    return std::vector<Message>(inserted.begin(), inserted.begin() + static_cast<std::ptrdiff_t>(count));
  };
  // Trace: entries 0 and 1 are stored, 2 is refused, and 3 writes 2 and 3 together. Entry 5 needs
  // a rewrite that is refused, leaving 0–4 stored, and entry 6 stores all seven.
  insert(2000, false);  // becomes the stored list
  insert(100, false);   // is appended to it
  insert(100, true);    // fails to be appended: the settings miss it for now
  EXPECT_EQ(reloaded(), firstInserted(2));
  insert(100, false);
  EXPECT_EQ(reloaded(), inserted) << "the entry that failed is stored with the next";
  insert(100, false);
  insert(5000, true);  // too large to append: rewriting the list fails, what was stored stays
  EXPECT_EQ(reloaded(), firstInserted(5));
  insert(100, false);
  EXPECT_EQ(reloaded(), inserted);
}

// appended.cursor.1 exists without appended.cursor.0. The stray record is not loaded, and it is
// still absent after the store appends a new entry.
TEST_F(MessageStoreStorageTest, ARecordLeftBehindTheListIsNeverRead) {
  const Message first{kIdA, "first entry of the list", unixTime(1e9), false};
  const Message stray{kIdB, "left behind", unixTime(1e9), false};
  storeJson("cursor", messagesToJson({first}));
  settings->setData("deskwave.mac.appended.cursor.1", bytesOf(messagesToJson({stray})));

  MessageStore store(settings);
  EXPECT_EQ(store.cursor.get(), std::vector<Message>{first});
  const auto m = message("next");
  store.insert(m, "Cursor");
  EXPECT_EQ(MessageStore(settings).cursor.get(), (std::vector<Message>{first, m}));
}

// The target is not selected, so nothing loads at construction. Inserting into it still continues
// the history stored under extra.gemini.
TEST_F(MessageStoreStorageTest, AnUnselectedTargetContinuesItsStoredHistory) {
  const Message old{kIdA, "from before", unixTime(1e9), true};
  storeJson("extra.gemini", messagesToJson({old}));
  MessageStore store(settings);
  EXPECT_TRUE(store.extra.get().empty());

  const auto m = message("new");
  store.insert(m, "Gemini");
  EXPECT_EQ(store.extra.get().at("Gemini"), (std::vector<Message>{old, m}));
  EXPECT_EQ(persisted("extra.gemini"), (std::vector<Message>{old, m}));
}

// Uses the SQLite store on disk. The inner block ends the first store and its settings before the
// file is reopened.
TEST(MessageStorePersistenceTest, HistorySurvivesANewStore) {
  testing::TempHome home;
  const auto file = home.paths().settingsFile();
  const Message cursorMessage{kIdA, "typed at the desk", unixTime(1767225600.5), false};
  const Message claudeMessage{kIdB, "reply from \"Claude\"\n\u2713", unixTime(1767225601.25), true};
  {
    std::shared_ptr<SettingsStore> settings = SqliteSettingsStore::open(file);
    ASSERT_NE(settings, nullptr);
    settings->setStringList("deskwave.selectedTools", {"Cursor", "Claude"});
    MessageStore store(settings);
    store.insert(cursorMessage, "Cursor");
    store.insert(claudeMessage, "Claude");
    // The same message sent under two spellings is kept twice, both under "Claude".
    store.insert(claudeMessage, "claude");
  }
  std::shared_ptr<SettingsStore> reopened = SqliteSettingsStore::open(file);
  ASSERT_NE(reopened, nullptr);
  MessageStore store(reopened);
  EXPECT_EQ(store.cursor.get(), std::vector<Message>{cursorMessage});
  const std::map<std::string, std::vector<Message>> expected{{"Claude", {claudeMessage, claudeMessage}}};
  EXPECT_EQ(store.extra.get(), expected);
}

}  // namespace
}  // namespace deskwave
