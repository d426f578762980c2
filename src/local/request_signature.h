#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/http_framing.h"
#include "platform/runtime/clock.h"

namespace deskwave {

// The key that signs local-link requests, derived from the pairing secret with
// a label of its own, so that it is neither the relay room nor the payload key.
using LocalSigningKey = std::array<std::uint8_t, 32>;
inline constexpr const char* kLocalSigningSuffix = ":Deskwave-local-sign-v1";
LocalSigningKey localSigningKey(const std::string& secret);

// The headers a signed request carries.
inline constexpr const char* kTimestampHeader = "X-Deskwave-Timestamp";  // Unix time, whole seconds
inline constexpr const char* kNonceHeader = "X-Deskwave-Nonce";          // 16-64 of [A-Za-z0-9_-]
inline constexpr const char* kSignatureHeader = "X-Deskwave-Signature";  // 64 lower-case hex digits

// The bytes signed: method, path (query included, exactly as sent), timestamp
// and nonce, each followed by a line feed, then the body as sent.
std::string signatureInput(std::string_view method, std::string_view path, std::string_view timestamp,
                           std::string_view nonce, std::string_view body);

// The three headers that sign one request, for clients. `nonce` empty: a fresh
// random one.
std::vector<std::pair<std::string, std::string>> signLocalRequest(const LocalSigningKey& key, std::string_view method,
                                                                  std::string_view path, std::string_view body,
                                                                  WallTime now, std::string nonce = {});

enum class SignatureVerdict {
  valid,
  missing,    // no signature headers
  malformed,  // headers present but not in their form
  stale,      // timestamp more than the window away from this computer's clock
  wrong,      // does not match the request under the key
  replayed,   // this nonce was already used within the window
  busy,       // too many signed requests within the window to remember another
};

// Checks signed requests. A nonce is remembered from its valid request until
// its timestamp has left the window, so a copy of a request is refused for as
// long as its timestamp would be accepted. Memory is bounded: while
// `kMaxRemembered` nonces are live, further requests are refused (`busy`)
// rather than forgetting one that could then be replayed. Thread-safe.
class RequestVerifier {
 public:
  static constexpr std::int64_t kWindowSeconds = 60;
  static constexpr std::size_t kMaxRemembered = 4096;

  SignatureVerdict verify(const LocalSigningKey& key, const LocalRequest& request, WallTime now);
  std::size_t remembered() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> nonces_;  // nonce -> last second it is valid
};

// The clear sentence a client is given for a refused verdict.
std::string verdictMessage(SignatureVerdict verdict);

}  // namespace deskwave
