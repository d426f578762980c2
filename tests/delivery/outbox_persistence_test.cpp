// The outbox kept in a file: what the phone has not acknowledged survives the
// program, in order and under the same ids, and a file that fails never costs
// a message the queue holds in memory.

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "delivery/outbox_persistence.h"
#include "delivery/response_outbox.h"
#include "platform/store/sqlite_outbox_file.h"
#include "support/temp_home.h"

namespace deskwave {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempHome;

// Stands in for a file: kept in memory, and made to fail on demand.
class MemoryPersistence final : public OutboxPersistence {
 public:
  std::optional<std::vector<OutboxItem>> load(std::size_t) override {
    if (failing) return std::nullopt;
    return items;
  }
  bool add(const OutboxItem& item, const std::vector<std::string>& drop) override {
    if (failing) return false;
    items.push_back(item);
    std::erase_if(items, [&](const OutboxItem& i) { return std::ranges::find(drop, i.id) != drop.end(); });
    return true;
  }
  bool remove(const std::vector<std::string>& ids) override {
    if (failing) return false;
    std::erase_if(items, [&](const OutboxItem& i) { return std::ranges::find(ids, i.id) != ids.end(); });
    return true;
  }
  bool replace(const std::vector<OutboxItem>& all) override {
    if (failing) return false;
    items = all;
    return true;
  }
  std::string failure() const override { return "disk full"; }

  std::vector<OutboxItem> items;
  bool failing = false;
};

class OutboxFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.paths().outboxFile(); }

  // An outbox over the file, as the program opens it at start.
  std::unique_ptr<ResponseOutbox> open() {
    return std::make_unique<ResponseOutbox>(openOutboxFile(file(), sink()), sink());
  }
  ResponseOutbox::Log sink() {
    return [this](const std::string& line) { logged.push_back(line); };
  }
  // What the file holds, read directly.
  std::vector<OutboxItem> stored() {
    auto persistence = openOutboxFile(file(), sink());
    return persistence ? persistence->load(1000).value_or(std::vector<OutboxItem>{}) : std::vector<OutboxItem>{};
  }

  TempHome home;
  std::vector<std::string> logged;
};

std::vector<std::string> textsOf(const std::vector<OutboxItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

TEST_F(OutboxFileTest, WhatIsPendingComesBackAfterReopeningWithIdsOrderAndBytes) {
  std::vector<OutboxItem> added;
  {
    auto outbox = open();
    EXPECT_THAT(outbox->pending(), IsEmpty());
    for (const auto& text : {std::string("first"), std::string("line one\nline \"two\" \u00E9\U0001F600"),
                             std::string("cut \xE2\x82"), std::string("nul\0inside", 10), std::string()})
      added.push_back(outbox->add("Cursor", text, "assistant"));
    added.push_back(outbox->add("Claude", "typed at the desk", "user"));
    outbox->ack({added[1].id, "unknown id"});
    outbox->ack({added[4].id});
  }
  const std::vector<OutboxItem> expected = {added[0], added[2], added[3], added[5]};
  auto reopened = open();
  EXPECT_EQ(reopened->pending(), expected);
  EXPECT_THAT(logged, ElementsAre("4 message(s) from before the restart wait for the phone"));

  // Acknowledged after the restart, they are gone for good.
  reopened->ack({added[0].id, added[5].id});
  reopened.reset();
  EXPECT_EQ(open()->pending(), (std::vector<OutboxItem>{added[2], added[3]}));
}

// The "/responses" body of a reopened queue is the one it had before, byte for
// byte, and follows the changes made after reopening.
TEST_F(OutboxFileTest, TheKeptBodyOfAReopenedQueueIsTheOneBefore) {
  std::string before;
  OutboxItem first;
  {
    auto outbox = open();
    first = outbox->add("Cursor", "line \"one\"\n\u00E9\U0001F600", "assistant");
    outbox->add("Claude", "cut \xE2\x82", "user");
    before = *outbox->pendingJson();
  }
  auto reopened = open();
  EXPECT_EQ(*reopened->pendingJson(), before);
  reopened->ack({first.id});
  EXPECT_EQ(*reopened->pendingJson(), outboxItemsToJson(reopened->pending()));
  EXPECT_NE(*reopened->pendingJson(), before);
}

TEST_F(OutboxFileTest, TheFileKeepsTheNewestHundredLikeTheQueue) {
  std::vector<OutboxItem> added;
  added.reserve(150);
  {
    auto outbox = open();
    for (int i = 0; i < 150; ++i) added.push_back(outbox->add("Codex", "reply " + std::to_string(i), "assistant"));
  }
  const std::vector<OutboxItem> newest(added.begin() + 50, added.end());
  EXPECT_EQ(stored(), newest) << "the file drops what the queue drops";
  EXPECT_EQ(open()->pending(), newest);
}

TEST_F(OutboxFileTest, AFileHoldingMoreThanAHundredLoadsTheNewest) {
  std::vector<QueuedMessage> many;
  many.reserve(130);
  for (int i = 0; i < 130; ++i) many.push_back({"ID-" + std::to_string(i), "Cursor", std::to_string(i), "assistant"});
  ASSERT_TRUE(SqliteOutboxFile::open(file(), {})->replace(many));

  const auto pending = open()->pending();
  ASSERT_EQ(pending.size(), ResponseOutbox::kMaxItems);
  EXPECT_EQ(pending.front().id, "ID-30");
  EXPECT_EQ(pending.back().id, "ID-129");
  EXPECT_EQ(stored().size(), ResponseOutbox::kMaxItems);
}

TEST_F(OutboxFileTest, TheFileIsPrivate) {
  open()->add("Cursor", "secret reply", "assistant");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Adds on one thread race acknowledgements on others (as the main thread and
// the local link's connections do): afterwards the file holds exactly what the
// queue holds, in the same order.
TEST_F(OutboxFileTest, RacingAddsAndAcksLeaveTheFileEqualToTheQueue) {
  auto outbox = open();
  std::atomic<bool> done{false};
  std::vector<std::thread> ackers;
  ackers.reserve(2);
  for (int t = 0; t < 2; ++t)
    ackers.emplace_back([&, t] {
      while (!done) {
        const auto pending = outbox->pending();
        std::vector<std::string> ids;
        for (std::size_t i = t; i < pending.size(); i += 3) ids.push_back(pending[i].id);
        outbox->ack(ids);
      }
    });
  for (int i = 0; i < 300; ++i) outbox->add("Cursor", std::to_string(i), "assistant");
  done = true;
  for (auto& thread : ackers) thread.join();

  const auto pending = outbox->pending();
  outbox.reset();
  EXPECT_EQ(stored(), pending);
}

// Whatever is wrong with the file, it is moved aside with its contents, a new
// one is started, and the outbox works and keeps what is added from then on.
TEST_F(OutboxFileTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const Case cases[] = {
      {"not a database",
       [](const std::filesystem::path& f) { std::ofstream(f) << "this is not an SQLite database, just text\n"; }},
      {"another program's table",
       [](const std::filesystem::path& f) {
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE outbox(x INTEGER);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a page overwritten",
       [](const std::filesystem::path& f) {
         {
           auto file = SqliteOutboxFile::open(f, {});
           std::vector<QueuedMessage> many;
           many.reserve(40);
           for (int i = 0; i < 40; ++i) many.push_back({"ID-" + std::to_string(i), "c", std::string(500, 'x'), "r"});
           file->replace(many);
         }
         sqlite3* db = nullptr;  // fold the log into the file, then break its second page
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(4096 + 8);
         out << std::string(2000, '\x7f');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    const auto f = caseHome.paths().outboxFile();
    std::filesystem::create_directories(f.parent_path());
    c.spoil(f);
    std::ifstream before(f, std::ios::binary);
    const std::string spoiled((std::istreambuf_iterator<char>(before)), {});
    logged.clear();

    auto outbox = std::make_unique<ResponseOutbox>(openOutboxFile(f, sink()), sink());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("was damaged"));
    EXPECT_THAT(logged[0], HasSubstr("moved to outbox.sqlite3.corrupt-1"));
    auto aside = f;
    aside += ".corrupt-1";
    std::ifstream kept(aside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), spoiled) << "the damaged file is kept as it was";

    EXPECT_THAT(outbox->pending(), IsEmpty());
    const auto item = outbox->add("Cursor", "after the damage", "assistant");
    outbox.reset();
    EXPECT_THAT(ResponseOutbox(openOutboxFile(f, sink()), sink()).pending(), ElementsAre(item));
  }
}

TEST_F(OutboxFileTest, WithoutAUsableFolderTheOutboxSaysSoOnceAndWorksInMemory) {
  // The data folder's place is taken by a plain file: nothing can be created there.
  std::filesystem::create_directories(file().parent_path().parent_path());
  std::ofstream(file().parent_path()) << "in the way";

  ResponseOutbox outbox(openOutboxFile(file(), sink()), sink());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("cannot open " + file().string()));

  const auto a = outbox.add("Cursor", "a", "assistant");
  const auto b = outbox.add("Cursor", "b", "assistant");
  outbox.ack({a.id});
  EXPECT_THAT(outbox.pending(), ElementsAre(b));
  EXPECT_EQ(logged.size(), 1u);
}

// The file stops taking writes while the program runs (a full disk): the queue
// keeps every message, says so once, and once writes work again the file
// catches up with the queue as a whole.
TEST(OutboxPersistenceFailureTest, FailingWritesCostNoMessageAndTheFileCatchesUp) {
  auto owned = std::make_unique<MemoryPersistence>();
  auto* persistence = owned.get();
  std::vector<std::string> logged;
  ResponseOutbox outbox(std::move(owned), [&](const std::string& line) { logged.push_back(line); });

  const auto kept = outbox.add("Cursor", "stored", "assistant");
  EXPECT_THAT(persistence->items, ElementsAre(kept));
  EXPECT_THAT(logged, IsEmpty());

  persistence->failing = true;
  std::vector<OutboxItem> during;
  during.reserve(5);
  for (int i = 0; i < 5; ++i) during.push_back(outbox.add("Cursor", "while full " + std::to_string(i), "assistant"));
  outbox.ack({kept.id});
  ASSERT_EQ(logged.size(), 1u) << "one line for the whole stretch of failures";
  EXPECT_THAT(logged[0], HasSubstr("disk full"));
  EXPECT_EQ(outbox.pending(), during) << "nothing in memory is lost";

  persistence->failing = false;
  const auto after = outbox.add("Cursor", "after", "assistant");
  during.push_back(after);
  EXPECT_EQ(persistence->items, during) << "the file holds the queue again, the acknowledged item gone";
  EXPECT_EQ(logged.size(), 2u);
  outbox.ack({during[0].id});
  EXPECT_EQ(persistence->items, outbox.pending());
}

TEST(OutboxPersistenceFailureTest, AnUnreadableStoreStartsEmptyAndIsRewrittenAtTheNextChange) {
  auto owned = std::make_unique<MemoryPersistence>();
  auto* persistence = owned.get();
  persistence->items = {{"OLD", "Cursor", "unreadable", "assistant"}};
  persistence->failing = true;
  std::vector<std::string> logged;
  ResponseOutbox outbox(std::move(owned), [&](const std::string& line) { logged.push_back(line); });
  EXPECT_THAT(outbox.pending(), IsEmpty());
  ASSERT_EQ(logged.size(), 1u);

  persistence->failing = false;
  const auto item = outbox.add("Cursor", "new", "assistant");
  EXPECT_THAT(persistence->items, ElementsAre(item));
}

}  // namespace
}  // namespace deskwave
