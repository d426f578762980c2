// Feeds arbitrary frames to the relay client's inbound path: envelope decoding,
// Base64, opening and payload classification; to the phone's reassembly of
// chunked replies; to the desktop's cutting and chunking of an oversized reply;
// and to the replay guard.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/store/memory_settings_store.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "relay/relay_wire.h"
#include "relay/replay_guard.h"
#include "relay/reply_chunks.h"

using namespace deskwave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SymmetricKey key = sha256("fuzz:Deskwave-key-v1");
  static wire::ChunkAssembler assembler;  // kept across inputs: pieces of one reply may come in several
  static ReplayGuard guard = [] {
    ReplayGuard g(std::make_shared<MemorySettingsStore>(), 64);
    g.useKey(key);
    return g;
  }();
  const std::string frame(reinterpret_cast<const char*>(data), size);

  if (auto msg = wire::decodeInbound(frame); msg && msg->data) {
    auto opened = wire::open(key, *msg->data);
    if (auto* plain = std::get_if<std::string>(&opened)) {
      // A first sight is remembered: the same nonce again is a replay.
      if (guard.firstSeen(std::string_view(*msg->data).substr(0, 16)) &&
          guard.firstSeen(std::string_view(*msg->data).substr(0, 16)))
        __builtin_trap();
      wire::classify(*plain);
    }
  }
  // The same bytes as a sealed payload and as an opened one.
  if (auto bytes = base64Decode(frame)) {
    if (base64Decode(base64Encode(*bytes)) != bytes) __builtin_trap();
  }
  wire::open(key, frame);
  wire::classify(frame);
  if (auto chunk = wire::decodeChunk(frame)) {
    if (auto whole = assembler.add(*chunk); whole && whole->size() > wire::ChunkAssembler::kMaxBytes) __builtin_trap();
  }
  // What we seal we must open again.
  auto opened = wire::open(key, wire::seal(key, frame));
  if (std::get<std::string>(opened) != frame) __builtin_trap();

  // The frame as a reply's text: cut to a small limit it fits and stays valid
  // UTF-8; chunked, its pieces come together to the record again.
  const OutboxItem item{"ID", "cursor", frame, "assistant"};
  const std::size_t limit = 200 + size % 300;
  const auto cut = wire::encodeCutResponsePayload(item, limit);
  if (cut.size() > limit && cut != wire::encodeResponsePayload(item)) __builtin_trap();
  if (!isValidUtf8(cut)) __builtin_trap();
  const auto record = wire::encodeResponsePayload(item);
  wire::ChunkAssembler local;
  std::optional<std::string> whole;
  for (const auto& c : wire::encodeChunks(item.id, record, 4 + size % 64)) {
    auto chunk = wire::decodeChunk(c);
    if (!chunk) __builtin_trap();
    whole = local.add(*chunk);
  }
  if (!record.empty() && whole != record) __builtin_trap();
  return 0;
}
