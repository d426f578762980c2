#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/bytes.h"

namespace deskwave {

// The "aes128gcm" encrypted content coding of HTTP bodies: a header of
// salt (16 bytes) || record size (4 bytes, big-endian) || key id length (1
// byte) || key id, followed by AES-128-GCM records whose key and nonces are
// derived from the salt and an input keying material (IKM) by HKDF-SHA-256.

inline constexpr std::size_t kContentSaltSize = 16;
inline constexpr std::uint32_t kDefaultRecordSize = 4096;

// Encrypts `plaintext` as one record (the last, so padded with the delimiter
// 0x02 and no further padding). nullopt when the salt is not 16 bytes, the key
// id is longer than 255 bytes, or the plaintext does not fit one record of
// `recordSize` bytes (plaintext + delimiter + 16-byte tag).
std::optional<Bytes> aes128gcmEncrypt(const Bytes& ikm, const Bytes& salt, const Bytes& keyId,
                                      std::string_view plaintext, std::uint32_t recordSize = kDefaultRecordSize);

// Decrypts a body of one or more records; `ikmForKeyId` picks the input keying
// material for the key id in the header (nullopt to refuse it). nullopt when
// the header is malformed, a record fails authentication, a record's padding
// is wrong, or the body is truncated (its last record does not say it is the
// last).
std::optional<std::string> aes128gcmDecrypt(const Bytes& body,
                                            const std::function<std::optional<Bytes>(const Bytes& keyId)>& ikmForKeyId);

// HKDF-SHA-256 (extract, then expand) for outputs of at most 32 bytes.
Bytes hkdfSha256(const Bytes& salt, const Bytes& ikm, std::string_view info, std::size_t length);

}  // namespace deskwave
