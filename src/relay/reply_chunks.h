#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "delivery/outbox_item.h"

namespace deskwave::wire {

// The relay closes a connection that sends a WebSocket message larger than this.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
// Bytes of a reply record one chunk carries. A piece is JSON-escaped into its
// chunk record, which at worst doubles it, and still fits a frame once sealed.
inline constexpr std::size_t kChunkPieceBytes = 320 * 1024;
// A reply longer than this many chunks is cut first, so that one item never
// takes more of the relay's message rate than a resend round allows.
inline constexpr std::size_t kMaxChunks = 16;

// The largest plaintext whose sealed "message" envelope fits in `frameBytes`.
std::size_t maxSealedPlaintext(std::size_t frameBytes = kMaxFrameBytes);

// The reply record of `item` with its text cut so that the record is at most
// `maxBytes` long; what was cut is said at its end: "… (cut: N characters more
// on the computer)", and the record carries "cut": true. The record unchanged
// when it fits already.
std::string encodeCutResponsePayload(const OutboxItem& item, std::size_t maxBytes);

// A part of a reply record too large for one frame:
// {"chunkOf": item id, "index": 0…count-1, "count": n, "piece": text}.
// The pieces, in index order, concatenate to the reply record.
struct Chunk {
  std::string of;
  std::size_t index = 0;
  std::size_t count = 0;
  std::string piece;
};

// `plaintext` (valid UTF-8) split at character boundaries into chunk records of
// at most `pieceBytes` bytes of it each.
std::vector<std::string> encodeChunks(const std::string& itemId, const std::string& plaintext,
                                      std::size_t pieceBytes = kChunkPieceBytes);
// nullopt unless `plaintext` (or the parsed `record`) is a well-formed chunk record.
std::optional<Chunk> decodeChunk(std::string_view plaintext);
std::optional<Chunk> decodeChunkRecord(const nlohmann::json& record);

// Puts chunked replies together again. Bounded: at most kMaxParts pieces and
// kMaxBytes bytes per reply and kMaxOpen replies under way (the oldest unfinished
// one is forgotten for a newer); a repeated piece replaces the earlier copy.
class ChunkAssembler {
 public:
  static constexpr std::size_t kMaxParts = 256;
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
  static constexpr std::size_t kMaxOpen = 8;

  // `maxOpen`: how many unfinished records are kept at once (at most kMaxOpen).
  explicit ChunkAssembler(std::size_t maxOpen = kMaxOpen) : maxOpen_(std::min(maxOpen, kMaxOpen)) {}

  // The whole reply record once its last missing piece arrives, else nullopt.
  std::optional<std::string> add(const Chunk& chunk);

 private:
  struct Partial {
    std::vector<std::optional<std::string>> pieces;
    std::size_t bytes = 0;
    std::size_t have = 0;
  };
  std::size_t maxOpen_;
  std::map<std::string, Partial> open_;
  std::deque<std::string> order_;  // ids of `open_`, oldest first
};

}  // namespace deskwave::wire
