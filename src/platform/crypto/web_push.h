#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/p256_key.h"
#include "platform/text/bytes.h"

namespace deskwave {

// Encryption of Web Push messages for one browser subscription, and the VAPID
// token that identifies the sender to the push service.

inline constexpr std::size_t kWebPushAuthSecretSize = 16;
// The longest message one push carries: push services take bodies of up to
// 4096 bytes, less the header (86 bytes with the sender's key), the record's
// delimiter and its 16-byte tag.
inline constexpr std::size_t kWebPushMaxPlaintext = 4096 - 16 - 1 - 16 - 4 - 1 - 65;

// A browser subscription's keys: its P-256 public key (65-byte uncompressed
// point, "p256dh") and its 16-byte authentication secret ("auth").
struct WebPushSubscriptionKeys {
  Bytes p256dh;
  Bytes auth;

  // From the base64url strings a browser's PushSubscription hands out;
  // nullopt when either is not valid base64url, the key is not a P-256
  // point, or the secret is not 16 bytes.
  static std::optional<WebPushSubscriptionKeys> fromBase64Url(std::string_view p256dh, std::string_view auth);
};

// The encrypted body for the subscription: an "aes128gcm" body with the given
// 16-byte salt and the sender's one-use key pair `senderKey` as key id, one
// record of record size 4096. nullopt when the keys or salt are malformed or
// the message is longer than kWebPushMaxPlaintext.
std::optional<Bytes> webPushEncrypt(const WebPushSubscriptionKeys& subscription, const P256KeyPair& senderKey,
                                    const Bytes& salt, std::string_view plaintext);
// The same with a fresh sender key pair and a random salt, as every message
// must have.
std::optional<Bytes> webPushEncrypt(const WebPushSubscriptionKeys& subscription, std::string_view plaintext);

// The browser's side: the message in `body`, decrypted with the subscription's
// private key and authentication secret; nullopt when it fails.
std::optional<std::string> webPushDecrypt(const Bytes& body, const P256KeyPair& subscriptionKey, const Bytes& auth);

// The longest a VAPID token may be valid.
inline constexpr std::chrono::seconds kVapidMaxLifetime = std::chrono::hours(24);

// A VAPID JSON Web Token (ES256) for the push service at `audience` (its
// origin, "https://host[:port]", no path), naming the sender's contact
// `subject` ("mailto:..." or "https://..."), expiring at `expiresAt` (seconds
// since the epoch). nullopt when the audience or subject is malformed, or
// when signing fails.
std::optional<std::string> vapidToken(const P256KeyPair& key, std::string_view audience, std::string_view subject,
                                      long long expiresAt);

// The value of the Authorization header of a push: "vapid t=<token>,
// k=<public key in base64url>", with a token valid for `lifetime` from
// `now` (capped at 24 hours).
std::optional<std::string> vapidAuthorization(const P256KeyPair& key, std::string_view audience,
                                              std::string_view subject, std::chrono::system_clock::time_point now,
                                              std::chrono::seconds lifetime = std::chrono::hours(12));

// The origin of a push endpoint URL ("https://push.example.net/x/y" gives
// "https://push.example.net"), the audience of its VAPID token; nullopt for
// anything but an https:// URL with a host.
std::optional<std::string> pushEndpointOrigin(std::string_view endpoint);

}  // namespace deskwave
