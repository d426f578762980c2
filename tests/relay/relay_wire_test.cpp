/*
 * Checks the relay's wire format from the desktop side: AES-256-GCM sealing against a payload
 * sealed by Node, sorting opened records into acknowledgements, replies and prompts, the JSON
 * envelopes exchanged with the relay, and relay URL handling. It also covers splitting replies
 * into chunks, cutting them to fit a frame, and a replay guard that keeps seen nonces in a
 * settings store. Only the key and the Node sample are shared between tests; every other
 * assembler, guard or store is built inside its own test.
 */
#include "relay/relay_wire.h"
#include "relay/websocket_relay_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/store/memory_settings_store.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "relay/replay_guard.h"
#include "relay/reply_chunks.h"

namespace deskwave {
namespace {

const SymmetricKey kKey = sha256("abc:Deskwave-key-v1");

// Sealed once with Node's crypto module (AES-256-GCM, nonce 00..0b, no AAD).
const std::string kNodeSealed = "AAECAwQFBgcICQoLY1kX004vXUOdVEXwMXdcs5YbgRaB34Fu04uf36TAz16kqz3E/f+Ooo+6U4IcfL4=";
const std::string kNodePlain = R"({"target":"cursor","text":"hi"})";

TEST(RelayWireTest, InteroperatesWithAStandardAesGcm) {
  // Opening alone is not enough: re-sealing with nonce 0 through 11 must reproduce the same
  // base64, which pins nonce, ciphertext and tag to the layout Node wrote.
  auto opened = wire::open(kKey, kNodeSealed);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), kNodePlain);
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(wire::sealWithNonce(kKey, nonce, kNodePlain), kNodeSealed);
}

TEST(RelayWireTest, EverySealUsesAFreshNonce) {
  const auto a = wire::seal(kKey, "same");
  const auto b = wire::seal(kKey, "same");
  EXPECT_NE(a, b);
  EXPECT_EQ(std::get<std::string>(wire::open(kKey, a)), "same");
  EXPECT_EQ(std::get<std::string>(wire::open(kKey, b)), "same");
  const auto empty = wire::seal(kKey, "");
  // An empty text seals to 28 bytes, a 12-byte nonce and the 16-byte GCM tag around no ciphertext.
  EXPECT_EQ(base64Decode(empty)->size(), 28u);
  EXPECT_EQ(std::get<std::string>(wire::open(kKey, empty)), "");
  EXPECT_TRUE(std::holds_alternative<wire::Unknown>(wire::classify("")));
}

TEST(RelayWireTest, OpeningFailuresNameTheirCause) {
  auto withBreak = kNodeSealed;
  withBreak.insert(20, "\n");
  auto tampered = *base64Decode(kNodeSealed);
  // Byte 15 lies past the 12-byte nonce, in the ciphertext. One flipped bit there, or one in the
  // key, must fail authentication rather than yield altered text.
  tampered[15] ^= 1;
  SymmetricKey otherKey = kKey;
  otherKey[0] ^= 1;
  // "AAEC" decodes to only 3 bytes, too few to hold a nonce and a tag, so it fails before any
  // decryption is tried.
  const std::pair<std::variant<std::string, wire::OpenError>, std::string> cases[] = {
      {wire::open(kKey, withBreak), "badBase64"},
      {wire::open(kKey, "AAEC"), "sealed payload too short"},
      {wire::open(kKey, base64Encode(tampered)), "authenticationFailure"},
      {wire::open(otherKey, kNodeSealed), "authenticationFailure"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_TRUE(std::holds_alternative<wire::OpenError>(result)) << text;
    EXPECT_EQ(std::get<wire::OpenError>(result).text, text);
  }
}

// The checks run in order. A string ackId makes an acknowledgement even beside reply fields, id
// with role makes a reply whatever isResponse says, and target with text makes a prompt despite
// extra keys; a non-string ackId, a target without text, non-JSON and arrays all fall to Unknown.
TEST(RelayWireTest, ClassifiesAcknowledgementThenReplyThenPrompt) {
  auto isAck = [](std::string_view p) { return std::holds_alternative<wire::Ack>(wire::classify(p)); };
  auto isReply = [](std::string_view p) { return std::holds_alternative<wire::ReplyRecord>(wire::classify(p)); };
  auto isPrompt = [](std::string_view p) { return std::holds_alternative<wire::Prompt>(wire::classify(p)); };
  auto isUnknown = [](std::string_view p) { return std::holds_alternative<wire::Unknown>(wire::classify(p)); };
  EXPECT_TRUE(isAck(R"({"ackId":"A","target":"cursor","text":"x","id":"1","role":"user"})"));
  EXPECT_TRUE(isReply(R"({"id":"1","target":"cursor","text":"x","role":"assistant","isResponse":false})"));
  EXPECT_TRUE(isPrompt(R"({"target":"cursor","text":"x","extra":[1]})"));
  EXPECT_TRUE(isUnknown(R"({"tabs":["Cursor"]})"));
  EXPECT_TRUE(isUnknown(R"({"ackId":5})"));
  EXPECT_TRUE(isUnknown(R"({"target":"cursor"})"));
  EXPECT_TRUE(isUnknown("not json"));
  EXPECT_TRUE(isUnknown(R"(["target","text"])"));
  const auto prompt = std::get<wire::Prompt>(wire::classify(R"({"target":"Codex","text":"fix"})"));
  EXPECT_EQ(prompt.target, "Codex");
  EXPECT_EQ(prompt.text, "fix");
  EXPECT_EQ(std::get<wire::Ack>(wire::classify(R"({"ackId":"ID-1"})")).ackId, "ID-1");
}

TEST(RelayWireTest, EnvelopesDecodeStrictlyAndIgnoreUnknownKeys) {
  auto joined = wire::decodeInbound(R"({"type":"joined"})");
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->peers) << "absent peers";
  // Unknown keys such as "x" are ignored, while each bad case below fails on a missing or mistyped
  // field or on broken JSON.
  auto message = wire::decodeInbound(R"({"type":"message","data":"QQ==","peers":2,"x":{}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "QQ==");
  EXPECT_EQ(message->peers, 2);
  for (const std::string bad : {R"({"data":"x"})", R"({"type":1})", R"({"type":"joined","peers":"2"})",
                                R"({"type":"message","data":5})", "[]", "{"})
    EXPECT_FALSE(wire::decodeInbound(bad)) << bad;
}

TEST(RelayWireTest, OutgoingRecordsAreCompactJson) {
  EXPECT_EQ(wire::encodeJoin("ab"), R"({"roomId":"ab","type":"join"})");
  EXPECT_EQ(wire::encodeOutbound("QQ=="), R"({"data":"QQ==","type":"message"})");
  EXPECT_EQ(wire::encodeTabsPayload({"Cursor", "Zed"}), R"({"tabs":["Cursor","Zed"]})");
  EXPECT_EQ(wire::encodeResponsePayload({"I", "cursor", "t", "assistant"}),
            R"({"id":"I","isResponse":true,"role":"assistant","target":"cursor","text":"t"})");
}

TEST(RelayAddressTest, ScanGoesToTheRelayHost) {
  // ws becomes http and wss becomes https on the same host, with 80 or 443 filled in when no port
  // is given. The brackets of an IPv6 literal stay, a path is dropped, and any other scheme gives
  // an empty string.
  EXPECT_EQ(scanURLFor("ws://127.0.0.1:9000"), "http://127.0.0.1:9000/scan");
  EXPECT_EQ(scanURLFor("wss://relay.example.org"), "https://relay.example.org:443/scan");
  EXPECT_EQ(scanURLFor("ws://[::1]:8080/"), "http://[::1]:8080/scan");
  EXPECT_EQ(scanURLFor("ws://relay.example.org"), "http://relay.example.org:80/scan");
  EXPECT_EQ(scanURLFor("ftp://x"), "");
}

TEST(RelayAddressTest, UrlsAreParsedStrictly) {
  // The port stays text and the target keeps both path and query; the rejected inputs lack a
  // scheme, a host or a numeric port, or leave an IPv6 bracket open.
  const auto url = parseUrl("wss://relay.example.org:8443/path?q=1");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->tls);
  EXPECT_EQ(url->host, "relay.example.org");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->target, "/path?q=1");
  for (const std::string bad : {"", "ws://", "relay.example.org", "ws://:80", "ws://host:port", "ws://[::1"})
    EXPECT_FALSE(parseUrl(bad)) << bad;
}

}  // namespace
}  // namespace deskwave

namespace deskwave::testing {
namespace {

// Chunks split a record at character boundaries and come together in any order;
// the assembler stays bounded.
TEST(ReplyChunksTest, ChunksComeTogetherInAnyOrderAndStayBounded) {
  // The five bytes take all of é (two) and ☃ (three), giving a 69-byte record whose multibyte
  // characters a split every 7 bytes would cut through; every piece must still be whole UTF-8.
  const std::string record = R"({"text":"caf)" + std::string("\u00e9\u2603", 5) + std::string(50, 'a') + "\"}";
  const auto chunks = wire::encodeChunks("ID", record, 7);
  ASSERT_GT(chunks.size(), 5u);
  std::vector<wire::Chunk> parts;
  parts.reserve(chunks.size());
  for (const auto& c : chunks) parts.push_back(*wire::decodeChunk(c));
  for (const auto& p : parts) EXPECT_TRUE(isValidUtf8(p.piece));

  wire::ChunkAssembler assembler;
  std::optional<std::string> whole;
  // Pieces go in last-first: nothing comes out until the final one arrives, and a repeated piece
  // adds nothing.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    ASSERT_FALSE(whole) << "complete before the last piece";
    whole = assembler.add(*it);
    if (it == parts.rbegin()) {
      EXPECT_FALSE(assembler.add(*it)) << "a repeated piece is not a new one";
    }
  }
  EXPECT_EQ(whole, record);

  for (const auto* bad :
       {R"({"chunkOf":"X","index":2,"count":2,"piece":""})", R"({"chunkOf":"X","index":0,"count":0,"piece":""})",
        R"({"chunkOf":"X","index":-1,"count":2,"piece":""})", R"({"ackId":"X"})"})
    EXPECT_FALSE(wire::decodeChunk(bad)) << bad;
  // More replies under way than it holds: the oldest is forgotten.
  wire::ChunkAssembler bounded;
  for (std::size_t i = 0; i <= wire::ChunkAssembler::kMaxOpen; ++i)
    EXPECT_FALSE(bounded.add({"R" + std::to_string(i), 0, 2, "a"}));
  // Trace: kMaxOpen + 1 openings push out R0. R0's second piece then opens R0 afresh and pushes
  // out R1, while R2 survives and completes as "ab".
  EXPECT_FALSE(bounded.add({"R0", 1, 2, "b"})) << "R0 was forgotten";  // and makes room by forgetting R1
  EXPECT_EQ(bounded.add({"R2", 1, 2, "b"}), "ab");
  EXPECT_FALSE(bounded.add({"R9", 0, wire::ChunkAssembler::kMaxParts + 1, "a"}));
  // One that holds two under way forgets the oldest at the third.
  wire::ChunkAssembler two(2);
  // With room for two, C pushes out A. A's second piece then reopens A and pushes out B, so C
  // still completes.
  for (const auto* id : {"A", "B", "C"}) EXPECT_FALSE(two.add({id, 0, 2, "a"}));
  EXPECT_FALSE(two.add({"A", 1, 2, "b"})) << "A was forgotten";
  EXPECT_EQ(two.add({"C", 1, 2, "b"}), "ab");
}

// A record cut to a size fits it, stays valid, and says how much was left out.
TEST(ReplyChunksTest, ACutRecordFitsAndSaysWhatWasLeftOut) {
  struct Case {
    std::string text;
    std::size_t limit;
  };
  // Plain letters, quotes and control bytes that grow when escaped, invalid UTF-8, and multibyte
  // characters right at the limit each test a different edge of the cut.
  const std::vector<Case> cases = {{std::string(5000, 'x'), 1000},
                                   {std::string(3000, '"'), 1000},
                                   {std::string(2000, '\x01'), 700},
                                   {"\xff\xfe" + std::string(3000, 'z'), 900},
                                   {std::string(4000, 'a') + "\u2603\u2603\u2603", 4040}};
  for (const auto& c : cases) {
    const OutboxItem item{"ID", "cursor", c.text, "assistant"};
    // The limit counts bytes of the whole JSON record, escapes included, so 3000 quotes leave far
    // fewer than 1000 characters of text.
    const auto record = wire::encodeCutResponsePayload(item, c.limit);
    EXPECT_LE(record.size(), c.limit);
    const auto text = nlohmann::json::parse(record)["text"].get<std::string>();
    EXPECT_EQ(nlohmann::json::parse(record)["cut"], true) << "marked, so a phone that takes chunks can wait";
    EXPECT_TRUE(isValidUtf8(text));
    const auto at = text.find("\u2026 (cut: ");
    ASSERT_NE(at, std::string::npos) << c.limit;
    const auto more = std::stoul(text.substr(at + std::string("\u2026 (cut: ").size()));
    EXPECT_GT(more, 0u);
    EXPECT_EQ(text.substr(at), "\u2026 (cut: " + std::to_string(more) + " characters more on the computer)");
  }
  const OutboxItem fits{"ID", "cursor", "short", "assistant"};
  EXPECT_EQ(wire::encodeCutResponsePayload(fits, 1000), wire::encodeResponsePayload(fits));
  // The largest plaintext that fits the relay's frame, sealed and enveloped.
  const auto max = wire::maxSealedPlaintext();
  const SymmetricKey key{};
  EXPECT_LE(wire::encodeOutbound(wire::seal(key, std::string(max, 'a'))).size(), wire::kMaxFrameBytes);
  // Three more plaintext bytes always add four base64 characters, so max + 3 must overflow the
  // frame while max still fits; a single extra byte could vanish into padding.
  EXPECT_GT(wire::encodeOutbound(wire::seal(key, std::string(max + 3, 'a'))).size(), wire::kMaxFrameBytes);
}

}  // namespace
}  // namespace deskwave::testing

namespace deskwave::testing {
namespace {

// The guard holds a bounded number of nonces, the newest, and forgets them all
// for another key.
TEST(ReplayGuardTest, KeepsTheNewestNoncesForOneKey) {
  auto settings = std::make_shared<MemorySettingsStore>();
  const SymmetricKey a = sha256("a"), b = sha256("b");
  ReplayGuard guard(settings, 3);
  guard.useKey(a);
  for (const auto* n : {"n1", "n2", "n3", "n4"}) EXPECT_TRUE(guard.firstSeen(n));
  // After n1 to n4 with room for three, n1 has been pushed out, so only n1 counts as new again.
  EXPECT_FALSE(guard.firstSeen("n4"));
  EXPECT_FALSE(guard.firstSeen("n2"));
  EXPECT_TRUE(guard.firstSeen("n1")) << "the oldest fell out";

  // A new guard on the same store and key still knows n4, so the nonces live in the settings and
  // not only in memory.
  ReplayGuard later(settings, 3);  // after a restart
  later.useKey(a);
  EXPECT_FALSE(later.firstSeen("n4"));
  // Switching to key b drops every nonce kept for a, stored ones too, so n3 is gone from the saved
  // string.
  later.useKey(b);
  EXPECT_TRUE(later.firstSeen("n4"));
  EXPECT_EQ(settings->getString(ReplayGuard::kSettingsKey)->find("n3"), std::string::npos);
}

}  // namespace
}  // namespace deskwave::testing
