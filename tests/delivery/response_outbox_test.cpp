/*
 * Tests the in-memory ResponseOutbox, which is built here with no persistence, and the JSON form
 * of OutboxItem. The queue tests cover id format, the cap on the newest items and removal by
 * acknowledgement. They also check that `pending()` returns an independent copy and that
 * concurrent calls neither lose nor revive items. The kept-body tests check that `pendingJson()`
 * always equals `outboxItemsToJson(pending())`, and that one object is returned until the queue
 * changes. The JSON tests cover the four-key encoding, strict decoding and the replacement of
 * invalid UTF-8.
 */
#include "delivery/response_outbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/outbox_item.h"
#include "platform/crypto/uuid.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

// Reduces items to their texts, so a failed comparison prints readable replies instead of UUIDs.
std::vector<std::string> textsOf(const std::vector<OutboxItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

// Builds a half-open range. For example, numbered(50, 150) yields "reply 50" through "reply 149",
// 100 strings, which are the newest hundred of 150 adds.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("reply " + std::to_string(i));
  return out;
}

// --- The queue -------------------------------------------------------------

TEST(ResponseOutboxTest, AddQueuesItemUnderFreshUpperCaseUuid) {
  ResponseOutbox outbox;
  const auto first = outbox.add("Cursor", "same words", "assistant");
  const auto second = outbox.add("Claude", "same words", "user");

  EXPECT_EQ(first.target, "Cursor");
  EXPECT_EQ(first.text, "same words");
  EXPECT_EQ(first.role, "assistant");
  EXPECT_EQ(second.role, "user");
  // An id must be a canonical UUID and also equal to its own upper-casing, so a valid lower-case
  // UUID still fails.
  for (const auto& item : {first, second}) {
    EXPECT_TRUE(isCanonicalUuid(item.id)) << item.id;
    EXPECT_EQ(item.id, uppercasedAscii(item.id));
  }
  EXPECT_NE(first.id, second.id) << "identical texts must still be separate items";
  EXPECT_EQ(outbox.pending(), (std::vector<OutboxItem>{first, second}));
}

TEST(ResponseOutboxTest, KeepsTheNewestHundredOldestFirst) {
  ResponseOutbox outbox;
  std::vector<OutboxItem> added;
  // 150 adds against a cap of 100 means the 50 oldest, "reply 0" to "reply 49", must be dropped.
  for (const auto& text : numbered(0, 150)) added.push_back(outbox.add("Cursor", text, "assistant"));

  const auto pending = outbox.pending();
  ASSERT_EQ(pending.size(), 100u);
  EXPECT_EQ(textsOf(pending), numbered(50, 150));
  // Comparing whole items as well as texts checks that trimming kept each surviving id unchanged.
  EXPECT_EQ(pending, std::vector<OutboxItem>(added.begin() + 50, added.end()));
}

TEST(ResponseOutboxTest, AckRemovesExactlyTheListedIds) {
  ResponseOutbox outbox;
  std::vector<OutboxItem> items;
  for (const auto& text : numbered(0, 5)) items.push_back(outbox.add("Codex", text, "assistant"));

  outbox.ack({});
  EXPECT_EQ(outbox.pending(), items) << "an empty acknowledgement removes nothing";

  // The list holds a well-formed id that was never issued, text that is not a UUID, and an empty
  // string; none of them may match an item.
  outbox.ack({"00000000-0000-4000-8000-000000000000", "not an id", ""});
  EXPECT_EQ(outbox.pending(), items) << "unknown ids remove nothing";

  // items[3] is listed twice and is removed once, and "unknown" is ignored. The survivors keep
  // their add order.
  outbox.ack({items[3].id, "unknown", items[1].id, items[3].id});
  EXPECT_EQ(outbox.pending(), (std::vector<OutboxItem>{items[0], items[2], items[4]}));

  outbox.ack({items[0].id, items[2].id, items[4].id});
  EXPECT_TRUE(outbox.pending().empty());
}

TEST(ResponseOutboxTest, PendingIsASnapshot) {
  ResponseOutbox outbox;
  const auto kept = outbox.add("Cursor", "one", "assistant");
  const auto snapshot = outbox.pending();

  // Both changes happen after the copy was taken, so the snapshot must not see either of them.
  outbox.ack({kept.id});
  outbox.add("Cursor", "two", "assistant");

  EXPECT_EQ(snapshot, std::vector<OutboxItem>{kept});
  EXPECT_EQ(textsOf(outbox.pending()), std::vector<std::string>{"two"});
}

// Several threads add, acknowledge and read at once. Each thread finally
// acknowledges every id it added, so the queue must end up empty; a missing
// lock shows up as a lost or resurrected item, or under a sanitizer.
TEST(ResponseOutboxTest, ConcurrentAddAckAndPending) {
  ResponseOutbox outbox;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each of the 4 threads adds 300 items, 1200 in all, against a cap of 100. Many ids are
    // trimmed away before they are acknowledged, so the final ack(mine) mostly lists ids that are
    // already gone.
    threads.emplace_back([&, t] {
      auto& mine = ids[t];
      for (int i = 0; i < kPerThread; ++i) {
        mine.push_back(outbox.add("Cursor", std::to_string(t) + "/" + std::to_string(i), "assistant").id);
        // At i = 9 the list has 10 ids, so this acknowledges indices 5 and 7; at i = 19 it
        // acknowledges 15 and 17. Pairs from different rounds never overlap.
        if (i % 10 == 9) outbox.ack({mine[mine.size() - 5], mine[mine.size() - 3]});
        if (i % 7 == 0) {
          const auto snapshot = outbox.pending();
          // Whatever the interleaving, a reader must never see more than kMaxItems items.
          if (snapshot.size() > ResponseOutbox::kMaxItems) ADD_FAILURE() << "queue grew to " << snapshot.size();
        }
      }
      outbox.ack(mine);
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(outbox.pending().empty());
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 1200 distinct ids shows that concurrent adds never produced the same id twice.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// --- The kept "/responses" body ----------------------------------------------

// The kept body is byte for byte what serializing the queue gives, for queues
// whose texts need escaping or replacement, and for the empty queue.
TEST(ResponseOutboxTest, KeptJsonIsTheSerializedQueue) {
  // The cases cover an empty queue, characters JSON must escape, control bytes, a UTF-8 sequence
  // cut short together with an empty text, and HTML-sensitive characters with U+2028 and U+2029.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"plain"},
      {"quote \" backslash \\ slash / tab \t newline \n", "control \x01\x1F and DEL \x7F"},
      {"caf\u00E9 \u4E2D\u6587 \U0001F600", "cut \xE2\x82", ""},
      {"</script><!-- & ' \u2028 \u2029"},
  };
  for (const auto& texts : cases) {
    ResponseOutbox outbox;
    for (const auto& text : texts) outbox.add("Cursor", text, "assistant");
    const auto kept = outbox.pendingJson();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, outboxItemsToJson(outbox.pending())) << ::testing::PrintToString(texts);
  }
  // A new outbox already has a body, "[]", before anything is added.
  EXPECT_EQ(*ResponseOutbox().pendingJson(), "[]");
}

// Every change of the queue is in the next body; reads between changes share one.
TEST(ResponseOutboxTest, KeptJsonFollowsEveryChange) {
  ResponseOutbox outbox;
  auto expectCurrent = [&](const char* step) {
    EXPECT_EQ(*outbox.pendingJson(), outboxItemsToJson(outbox.pending())) << step;
  };
  expectCurrent("empty");
  const auto first = outbox.add("Cursor", "one", "assistant");
  expectCurrent("after an add");
  const auto kept = outbox.pendingJson();
  // This compares the returned objects, not their text, so two reads with no change in between
  // must hand back the same object.
  EXPECT_EQ(outbox.pendingJson(), kept) << "an unchanged queue is not serialized again";

  outbox.ack({"unknown"});
  // An ack that matches nothing must keep the same kept object.
  EXPECT_EQ(outbox.pendingJson(), kept) << "an acknowledgement that removes nothing changes nothing";
  outbox.add("Claude", "two", "user");
  expectCurrent("after a second add");
  outbox.ack({first.id});
  expectCurrent("after an acknowledgement");
  EXPECT_EQ(nlohmann::json::parse(*outbox.pendingJson()).size(), 1u);

  // After the earlier ack only "two" is left. Adding 100 more makes 101 items, the cap drops
  // "two", and "reply 0" becomes the oldest.
  for (const auto& text : numbered(0, ResponseOutbox::kMaxItems)) outbox.add("Codex", text, "assistant");
  expectCurrent("after the oldest were dropped");
  EXPECT_EQ(nlohmann::json::parse(*outbox.pendingJson())[0]["text"], "reply 0");
  // `kept` was taken when only "one" was queued, and it must still hold that body after all the
  // later changes.
  EXPECT_EQ(*kept, outboxItemsToJson({first})) << "a body already handed out stays as it was";
}

// Readers of the kept body race with adds and acknowledgements; every body read
// is a whole JSON array, and the last one matches the final queue.
TEST(ResponseOutboxTest, KeptJsonIsSafeFromManyThreads) {
  ResponseOutbox outbox;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  readers.reserve(2);
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Parsing with exceptions off turns a torn or invalid body into a discarded value instead
        // of a throw.
        const auto body = nlohmann::json::parse(*outbox.pendingJson(), nullptr, false);
        if (body.is_discarded() || !body.is_array() || body.size() > ResponseOutbox::kMaxItems) ++broken;
      }
    });
  }
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto item = outbox.add("Cursor", std::to_string(t) + "/" + std::to_string(i), "assistant");
        // Each writer acknowledges every third item right away. That leaves 400 of the 600 adds
        // unacknowledged, more than the cap, so the queue must end full.
        if (i % 3 == 0) outbox.ack({item.id});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(*outbox.pendingJson(), outboxItemsToJson(outbox.pending()));
  EXPECT_EQ(outbox.pending().size(), ResponseOutbox::kMaxItems);
}

// --- JSON ------------------------------------------------------------------

TEST(OutboxItemJsonTest, EncodesExactlyTheFourKeysAndDecodesBack) {
  const OutboxItem item{"2F1C8A40-9B7E-4D2A-8C1B-0E5F6A7B8C9D", "Claude", "line \"one\"\nline two \u00E9", "user"};
  const auto object = nlohmann::json::parse(item.toJson());
  // Comparing whole JSON objects means an extra key, a missing key or a renamed key all fail the
  // test.
  EXPECT_EQ(object, (nlohmann::json{{"id", item.id}, {"target", "Claude"}, {"text", item.text}, {"role", "user"}}));
  EXPECT_EQ(OutboxItem::fromJson(item.toJson()), item);
}

TEST(OutboxItemJsonTest, DecodingNeedsEveryFieldAsAString) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // In these cases, extra keys of any type are tolerated. A missing key, a null or non-string
  // field, an object wrapped in an array, truncated JSON and empty input are all rejected.
  const Case cases[] = {
      {R"({"id":"A","target":"Cursor","text":"hi","role":"assistant"})", true},
      {R"({"id":"A","target":"Cursor","text":"hi","role":"assistant","extra":[1,2],"n":null})", true},
      {R"({"id":"A","target":"Cursor","text":"hi"})", false},
      {R"({"id":"A","target":"Cursor","text":"hi","role":null})", false},
      {R"({"id":"A","target":"Cursor","text":"hi","role":1})", false},
      {R"({"id":"A","target":"Cursor","text":"hi","role":["assistant"]})", false},
      {R"({"target":"Cursor","text":"hi","role":"assistant"})", false},
      {R"({"id":"A","text":"hi","role":"assistant"})", false},
      {R"({"id":"A","target":"Cursor","role":"assistant"})", false},
      {R"({"id":7,"target":"Cursor","text":"hi","role":"assistant"})", false},
      {R"([{"id":"A","target":"Cursor","text":"hi","role":"assistant"}])", false},
      {R"({"id":"A","target":"Cursor","text":"hi","role":"assistant")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto decoded = OutboxItem::fromJson(c.json);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.json;
    if (decoded) {
      // Whatever extra keys are present, the decoded item holds only the four fields.
      EXPECT_EQ(*decoded, (OutboxItem{"A", "Cursor", "hi", "assistant"})) << c.json;
    }
  }
}

// A captured reply may be cut in the middle of a UTF-8 sequence; it must still
// encode, with the broken bytes replaced, rather than throw.
TEST(OutboxItemJsonTest, InvalidUtf8TextStillEncodes) {
  const OutboxItem item{"2F1C8A40-9B7E-4D2A-8C1B-0E5F6A7B8C9D", "Cursor", "cut \xE2\x82", "assistant"};

  std::string single;
  ASSERT_NO_THROW(single = item.toJson());
  const auto decoded = OutboxItem::fromJson(single);
  ASSERT_TRUE(decoded.has_value()) << single;
  // The two bytes of the cut three-byte sequence collapse into a single U+FFFD, and the id is
  // unaffected.
  EXPECT_EQ(decoded->text, "cut \uFFFD");
  EXPECT_EQ(decoded->id, item.id);

  std::string list;
  ASSERT_NO_THROW(list = outboxItemsToJson({item, item}));
  const auto array = nlohmann::json::parse(list);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[1]["text"], "cut \uFFFD");
}

TEST(OutboxItemJsonTest, ListEncodesItemsInOrder) {
  ResponseOutbox outbox;
  outbox.add("Cursor", "first", "assistant");
  outbox.add("Codex", "second", "user");
  const auto items = outbox.pending();

  const auto array = nlohmann::json::parse(outboxItemsToJson(items));
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), 2u);
  // Each array element, dumped and decoded on its own, gives back the matching item in order, so
  // the list uses the same per-item encoding.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(OutboxItem::fromJson(array[i].dump()), items[i]) << i;
  // An empty list encodes as "[]", the same text a new outbox keeps as its body.
  EXPECT_EQ(outboxItemsToJson({}), "[]");
}

}  // namespace
}  // namespace deskwave
