#include "platform/crypto/content_encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/crypto/crypto.h"

namespace deskwave {
namespace {

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kFixedHeaderSize = kContentSaltSize + 4 + 1;
constexpr std::uint8_t kRecordDelimiter = 0x01;
constexpr std::uint8_t kLastRecordDelimiter = 0x02;
// The smallest record holds the delimiter and the tag.
constexpr std::uint32_t kMinRecordSize = kTagSize + 1;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string_view asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct RecordKeys {
  Bytes key;
  Bytes nonce;
};

RecordKeys deriveRecordKeys(const Bytes& ikm, const Bytes& salt) {
  using namespace std::string_view_literals;
  return {hkdfSha256(salt, ikm, "Content-Encoding: aes128gcm\0"sv, kKeySize),
          hkdfSha256(salt, ikm, "Content-Encoding: nonce\0"sv, kNonceSize)};
}

// The nonce of record `sequence`: the derived nonce XOR the 96-bit big-endian
// sequence number.
Bytes recordNonce(const Bytes& base, std::uint64_t sequence) {
  Bytes nonce = base;
  for (std::size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

std::optional<Bytes> sealRecord(const RecordKeys& keys, std::uint64_t sequence, const Bytes& padded) {
  const auto nonce = recordNonce(keys.nonce, sequence);
  Bytes out(padded.size() + kTagSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, padded.data(), static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + padded.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<Bytes> openRecord(const RecordKeys& keys, std::uint64_t sequence, const std::uint8_t* record,
                                std::size_t size) {
  if (size < kMinRecordSize) return std::nullopt;
  const auto nonce = recordNonce(keys.nonce, sequence);
  const std::size_t cipherSize = size - kTagSize;
  Bytes tag(record + cipherSize, record + size);
  Bytes out(cipherSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, record, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &finalLength) != 1)
    return std::nullopt;
  return out;
}

}  // namespace

Bytes hkdfSha256(const Bytes& salt, const Bytes& ikm, std::string_view info, std::size_t length) {
  const auto prk = hmacSha256(asText(salt), asText(ikm));
  std::string block(info);
  block += '\x01';
  const auto okm = hmacSha256({reinterpret_cast<const char*>(prk.data()), prk.size()}, block);
  return Bytes(okm.begin(), okm.begin() + static_cast<std::ptrdiff_t>(std::min(length, okm.size())));
}

std::optional<Bytes> aes128gcmEncrypt(const Bytes& ikm, const Bytes& salt, const Bytes& keyId,
                                      std::string_view plaintext, std::uint32_t recordSize) {
  if (salt.size() != kContentSaltSize || keyId.size() > 255 || recordSize < kMinRecordSize ||
      plaintext.size() > recordSize - kMinRecordSize)
    return std::nullopt;

  Bytes body(salt);
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(recordSize >> shift));
  body.push_back(static_cast<std::uint8_t>(keyId.size()));
  body.insert(body.end(), keyId.begin(), keyId.end());

  Bytes padded(plaintext.begin(), plaintext.end());
  padded.push_back(kLastRecordDelimiter);
  auto record = sealRecord(deriveRecordKeys(ikm, salt), 0, padded);
  if (!record) return std::nullopt;
  body.insert(body.end(), record->begin(), record->end());
  return body;
}

std::optional<std::string> aes128gcmDecrypt(
    const Bytes& body, const std::function<std::optional<Bytes>(const Bytes& keyId)>& ikmForKeyId) {
  if (body.size() < kFixedHeaderSize) return std::nullopt;
  const Bytes salt(body.begin(), body.begin() + kContentSaltSize);
  std::uint32_t recordSize = 0;
  for (std::size_t i = 0; i < 4; ++i) recordSize = (recordSize << 8) | body[kContentSaltSize + i];
  const std::size_t keyIdSize = body[kContentSaltSize + 4];
  const std::size_t headerSize = kFixedHeaderSize + keyIdSize;
  if (recordSize < kMinRecordSize || body.size() < headerSize) return std::nullopt;
  const Bytes keyId(body.begin() + kFixedHeaderSize, body.begin() + static_cast<std::ptrdiff_t>(headerSize));
  const auto ikm = ikmForKeyId ? ikmForKeyId(keyId) : std::nullopt;
  if (!ikm) return std::nullopt;
  const auto keys = deriveRecordKeys(*ikm, salt);

  std::string plaintext;
  std::size_t offset = headerSize;
  std::uint64_t sequence = 0;
  bool sawLast = false;
  while (offset < body.size()) {
    if (sawLast) return std::nullopt;  // data after the last record
    const std::size_t size = std::min<std::size_t>(recordSize, body.size() - offset);
    auto padded = openRecord(keys, sequence++, body.data() + offset, size);
    if (!padded) return std::nullopt;
    offset += size;
    // Padding is zeros after the delimiter; the delimiter says whether this
    // record is the last.
    auto end = padded->end();
    while (end != padded->begin() && *(end - 1) == 0) --end;
    if (end == padded->begin()) return std::nullopt;
    const std::uint8_t delimiter = *(end - 1);
    if (delimiter == kLastRecordDelimiter) {
      sawLast = true;
    } else if (delimiter != kRecordDelimiter || offset >= body.size() || size != recordSize) {
      // A non-last record must be full, and must be followed by another.
      return std::nullopt;
    }
    plaintext.append(padded->begin(), end - 1);
  }
  if (!sawLast) return std::nullopt;
  return plaintext;
}

}  // namespace deskwave
