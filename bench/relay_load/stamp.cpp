/*
 * Builds and parses the relay message frames the load generator sends: a 24-byte stamp (send time,
 * pair, side, sequence), copied in host byte order and Base64-encoded, then a constant Base64
 * filler, inside the relay's message envelope. messageFrame and readStamp must agree on the field
 * order and sizes. readStamp decodes only the 32 characters after the prefix, so the filler and
 * the closing characters are never checked.
 */
#include "stamp.h"

#include <array>
#include <cstring>

namespace relay_load {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kPrefix = R"({"type":"message","data":")";
constexpr std::size_t kStampBytes = 24;  // 32 Base64 characters, no padding
constexpr std::size_t kStampChars = kStampBytes / 3 * 4;
constexpr std::size_t kFillerBytes = 126;  // 168 characters: 200 in all

// Base64 of `size` bytes, `size` a multiple of 3 (so pieces can be joined).
std::string encode(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size / 3 * 4);
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    // Three bytes form one 24-bit value, written as four 6-bit digits; bytes past the last
    // multiple of 3 are dropped.
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const std::string& filler() {
  // Built once on first use from a fixed byte pattern, so every frame carries the same filler.
  static const std::string text = [] {
    std::array<unsigned char, kFillerBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return encode(bytes.data(), bytes.size());
  }();
  return text;
}

template <typename T>
void put(unsigned char*& at, T value) {
  std::memcpy(at, &value, sizeof value);
  at += sizeof value;
}

template <typename T>
T take(const unsigned char*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

}  // namespace

std::string messageFrame(const Stamp& stamp) {
  std::array<unsigned char, kStampBytes> bytes{};
  unsigned char* at = bytes.data();
  // The order and sizes here (8 + 4 + 4 + 8 = 24 bytes) must match the take calls in readStamp.
  put(at, stamp.sentNanos);
  put(at, stamp.pair);
  put(at, stamp.side);
  put(at, stamp.sequence);
  std::string frame;
  // Reserved to the exact final length: prefix, 32 stamp characters, 168 filler characters and the
  // two closing characters.
  frame.reserve(kPrefix.size() + kStampChars + filler().size() + 2);
  frame += kPrefix;
  frame += encode(bytes.data(), bytes.size());
  frame += filler();
  frame += "\"}";
  return frame;
}

std::optional<Stamp> readStamp(std::string_view frame) {
  // A frame with another prefix, or too short to hold the 32 stamp characters, is not a stamp.
  if (!frame.starts_with(kPrefix) || frame.size() < kPrefix.size() + kStampChars) return std::nullopt;
  const auto chars = frame.substr(kPrefix.size(), kStampChars);
  std::array<unsigned char, kStampBytes> bytes{};
  // Each 4 characters give 3 bytes; any character outside the alphabet, padding included, rejects
  // the frame.
  for (std::size_t i = 0, o = 0; i < chars.size(); i += 4, o += 3) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = valueOf(chars[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    bytes[o] = static_cast<unsigned char>(v >> 16);
    bytes[o + 1] = static_cast<unsigned char>(v >> 8);
    bytes[o + 2] = static_cast<unsigned char>(v);
  }
  const unsigned char* at = bytes.data();
  Stamp stamp;
  stamp.sentNanos = take<std::int64_t>(at);
  stamp.pair = take<std::uint32_t>(at);
  stamp.side = take<std::uint32_t>(at);
  stamp.sequence = take<std::uint64_t>(at);
  return stamp;
}

}  // namespace relay_load
