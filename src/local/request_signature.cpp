#include "local/request_signature.h"

#include <charconv>

#include "platform/crypto/crypto.h"

namespace deskwave {
namespace {

constexpr std::size_t kMinNonce = 16;
constexpr std::size_t kMaxNonce = 64;
constexpr std::size_t kMaxTimestampDigits = 12;

std::string toHex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string_view keyText(const LocalSigningKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

bool isNonce(std::string_view nonce) {
  if (nonce.size() < kMinNonce || nonce.size() > kMaxNonce) return false;
  for (const char c : nonce)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Whole seconds, digits only (no sign, no blanks).
std::optional<std::int64_t> parseTimestamp(std::string_view text) {
  if (text.empty() || text.size() > kMaxTimestampDigits) return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.front() == '-' || text.front() == '+') return std::nullopt;
  return value;
}

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string randomNonceText() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto byte : randomBytes(16)) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace

LocalSigningKey localSigningKey(const std::string& secret) { return sha256(secret + kLocalSigningSuffix); }

std::string signatureInput(std::string_view method, std::string_view path, std::string_view timestamp,
                           std::string_view nonce, std::string_view body) {
  std::string input;
  input.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + body.size() + 4);
  for (const auto part : {method, path, timestamp, nonce}) {
    input += part;
    input += '\n';
  }
  input += body;
  return input;
}

std::vector<std::pair<std::string, std::string>> signLocalRequest(const LocalSigningKey& key, std::string_view method,
                                                                  std::string_view path, std::string_view body,
                                                                  WallTime now, std::string nonce) {
  if (nonce.empty()) nonce = randomNonceText();
  const auto timestamp = std::to_string(unixSeconds(now));
  const auto signature = toHex(hmacSha256(keyText(key), signatureInput(method, path, timestamp, nonce, body)));
  return {{kTimestampHeader, timestamp}, {kNonceHeader, std::move(nonce)}, {kSignatureHeader, signature}};
}

SignatureVerdict RequestVerifier::verify(const LocalSigningKey& key, const LocalRequest& request, WallTime now) {
  const auto* timestamp = request.header("x-deskwave-timestamp");
  const auto* nonce = request.header("x-deskwave-nonce");
  const auto* signature = request.header("x-deskwave-signature");
  if (!timestamp && !nonce && !signature) return SignatureVerdict::missing;
  if (!timestamp || !nonce || !signature || !isNonce(*nonce) || signature->size() != 64) {
    return SignatureVerdict::malformed;
  }
  const auto seconds = parseTimestamp(*timestamp);
  if (!seconds) return SignatureVerdict::malformed;
  const auto nowSeconds = unixSeconds(now);
  if (*seconds > nowSeconds + kWindowSeconds || *seconds < nowSeconds - kWindowSeconds) return SignatureVerdict::stale;

  const auto expected =
      toHex(hmacSha256(keyText(key), signatureInput(request.method, request.path, *timestamp, *nonce, request.body)));
  if (!constantTimeEqual(expected, *signature)) return SignatureVerdict::wrong;

  std::lock_guard lock(mutex_);
  std::erase_if(nonces_, [nowSeconds](const auto& entry) { return entry.second < nowSeconds; });
  if (nonces_.contains(*nonce)) return SignatureVerdict::replayed;
  if (nonces_.size() >= kMaxRemembered) return SignatureVerdict::busy;
  // Accepted while its timestamp is within the window; remembered that long.
  nonces_.emplace(*nonce, *seconds + kWindowSeconds);
  return SignatureVerdict::valid;
}

std::size_t RequestVerifier::remembered() const {
  std::lock_guard lock(mutex_);
  return nonces_.size();
}

std::string verdictMessage(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::valid:
      return "";
    case SignatureVerdict::missing:
      return "this computer accepts only paired devices: sign the request with the pairing secret";
    case SignatureVerdict::malformed:
      return "the request's signature headers are malformed";
    case SignatureVerdict::stale:
      return "the request's timestamp is more than 60 seconds from this computer's clock";
    case SignatureVerdict::wrong:
      return "the request's signature does not match: check the pairing secret";
    case SignatureVerdict::replayed:
      return "this request was already received (its nonce was used before)";
    case SignatureVerdict::busy:
      return "too many signed requests in the last minute; try again shortly";
  }
  return "";
}

}  // namespace deskwave
