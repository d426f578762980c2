#include "relay/reply_chunks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "relay/relay_wire.h"

namespace deskwave::wire {
namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

// Length of the JSON string token (an escape, or one UTF-8 character) at `at`.
std::size_t tokenLength(const std::string& escaped, std::size_t at) {
  if (escaped[at] == '\\') return escaped[at + 1] == 'u' ? 6 : 2;
  std::size_t n = 1;
  while (at + n < escaped.size() && continuation(escaped[at + n])) ++n;
  return n;
}

std::string cutNote(std::size_t more) {
  return "\u2026 (cut: " + std::to_string(more) + " characters more on the computer)";
}

// The record marked as a cut copy ("cut": true), so that a phone that takes
// chunks can wait for the whole reply instead.
std::string markCut(const std::string& record) {
  auto marked = Json::parse(record);
  marked["cut"] = true;
  return dump(marked);
}

}  // namespace

std::size_t maxSealedPlaintext(std::size_t frameBytes) {
  const std::size_t envelope = encodeOutbound("").size();
  if (frameBytes <= envelope + 4 * 10) return 0;
  return 3 * ((frameBytes - envelope) / 4) - 28;  // nonce and tag take 28 bytes
}

std::string encodeCutResponsePayload(const OutboxItem& item, std::size_t maxBytes) {
  auto whole = encodeResponsePayload(item);
  if (whole.size() <= maxBytes) return whole;
  // The text as the record holds it: quoted, escaped, invalid UTF-8 replaced.
  const auto escaped = dump(Json(item.text));
  const auto total = codePoints(Json::parse(escaped).get<std::string>());
  OutboxItem bare = item;
  bare.text.clear();
  const auto fixed = markCut(encodeResponsePayload(bare)).size() + dump(Json(cutNote(total))).size();
  const std::size_t budget = maxBytes > fixed ? maxBytes - fixed : 0;
  std::size_t end = 1;  // after the opening quote
  while (end < escaped.size() - 1) {
    const auto n = tokenLength(escaped, end);
    if (end - 1 + n > budget) break;
    end += n;
  }
  const auto kept = Json::parse(escaped.substr(0, end) + "\"").get<std::string>();
  bare.text = kept + cutNote(total - codePoints(kept));
  return markCut(encodeResponsePayload(bare));
}

std::vector<std::string> encodeChunks(const std::string& itemId, const std::string& plaintext, std::size_t pieceBytes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < plaintext.size();) {
    std::size_t end = std::min(plaintext.size(), at + std::max<std::size_t>(pieceBytes, 4));
    while (end < plaintext.size() && end > at + 1 && continuation(plaintext[end])) --end;
    pieces.push_back(plaintext.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> records;
  records.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i)
    records.push_back(dump({{"chunkOf", itemId}, {"index", i}, {"count", pieces.size()}, {"piece", pieces[i]}}));
  return records;
}

std::optional<Chunk> decodeChunk(std::string_view plaintext) {
  const auto j = Json::parse(plaintext, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return decodeChunkRecord(j);
}

std::optional<Chunk> decodeChunkRecord(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto of = j.find("chunkOf"), index = j.find("index"), count = j.find("count"), piece = j.find("piece");
  if (of == j.end() || index == j.end() || count == j.end() || piece == j.end()) return std::nullopt;
  if (!of->is_string() || !index->is_number_unsigned() || !count->is_number_unsigned() || !piece->is_string())
    return std::nullopt;
  Chunk chunk{of->get<std::string>(), index->get<std::size_t>(), count->get<std::size_t>(), piece->get<std::string>()};
  if (chunk.count == 0 || chunk.index >= chunk.count) return std::nullopt;
  return chunk;
}

std::optional<std::string> ChunkAssembler::add(const Chunk& chunk) {
  if (chunk.count == 0 || chunk.index >= chunk.count || chunk.count > kMaxParts) return std::nullopt;
  auto it = open_.find(chunk.of);
  if (it != open_.end() && it->second.pieces.size() != chunk.count) {  // the count changed: start over
    open_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), chunk.of));
    it = open_.end();
  }
  if (it == open_.end()) {
    if (open_.size() >= maxOpen_) {
      open_.erase(order_.front());
      order_.pop_front();
    }
    it = open_.emplace(chunk.of, Partial{std::vector<std::optional<std::string>>(chunk.count), 0, 0}).first;
    order_.push_back(chunk.of);
  }
  auto& partial = it->second;
  auto& slot = partial.pieces[chunk.index];
  const std::size_t before = slot ? slot->size() : 0;
  if (partial.bytes - before + chunk.piece.size() > kMaxBytes) {
    open_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), chunk.of));
    return std::nullopt;
  }
  if (!slot) ++partial.have;
  partial.bytes = partial.bytes - before + chunk.piece.size();
  slot = chunk.piece;
  if (partial.have < partial.pieces.size()) return std::nullopt;
  std::string whole;
  whole.reserve(partial.bytes);
  for (const auto& piece : partial.pieces) whole += *piece;
  open_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), chunk.of));
  return whole;
}

}  // namespace deskwave::wire
