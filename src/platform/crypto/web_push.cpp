/*
 * Encrypts and decrypts Web Push messages on top of the aes128gcm content coding and P-256 ECDH,
 * and builds VAPID authorization headers. Encryption agrees a secret between the sender's key pair
 * and the browser's p256dh, mixes it with the auth secret in messageIkm, and seals one record
 * whose key id is the sender's public key. Decryption mirrors this: the key id read from the body
 * is taken as the sender's public key and fed to the same messageIkm, with the public keys in the
 * same order. VAPID tokens are signed by exporting the pair's private key to PEM and reloading it
 * as an ES256 signer.
 */
#include "platform/crypto/web_push.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/crypto/content_encoding.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/es256.h"
#include "platform/text/base64.h"

namespace deskwave {
namespace {

std::string_view asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The content coding's input keying material for one message, from the ECDH
// secret and the subscription's authentication secret, bound to both public
// keys.
Bytes messageIkm(const Bytes& ecdhSecret, const Bytes& auth, const Bytes& browserPublic, const Bytes& senderPublic) {
  // The info string is "WebPush: info", a zero byte, then the browser's 65-byte point and then the
  // sender's, in that order on both sides. The auth secret serves as the HKDF salt and the ECDH
  // secret as the keying material.
  std::string info("WebPush: info");
  info += '\0';
  info += asText(browserPublic);
  info += asText(senderPublic);
  return hkdfSha256(auth, ecdhSecret, info, 32);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<WebPushSubscriptionKeys> WebPushSubscriptionKeys::fromBase64Url(std::string_view p256dh,
                                                                              std::string_view auth) {
  auto key = base64UrlDecode(p256dh);
  auto secret = base64UrlDecode(auth);
  // The point is checked against the curve here, so a bad subscription is refused at parse time
  // rather than at encryption time.
  if (!key || !secret || secret->size() != kWebPushAuthSecretSize || !isP256PublicKey(*key)) return std::nullopt;
  return WebPushSubscriptionKeys{std::move(*key), std::move(*secret)};
}

std::optional<Bytes> webPushEncrypt(const WebPushSubscriptionKeys& subscription, const P256KeyPair& senderKey,
                                    const Bytes& salt, std::string_view plaintext) {
  // The struct's fields can be set directly, so the auth size is checked again here. The plaintext
  // limit keeps the message within one 4096-byte record.
  if (subscription.auth.size() != kWebPushAuthSecretSize || plaintext.size() > kWebPushMaxPlaintext)
    return std::nullopt;
  const auto secret = senderKey.agree(subscription.p256dh);
  if (!secret) return std::nullopt;
  const auto ikm = messageIkm(*secret, subscription.auth, subscription.p256dh, senderKey.publicKey());
  // The sender's public key goes into the header as the key id, which is how the receiver recovers
  // it.
  return aes128gcmEncrypt(ikm, salt, senderKey.publicKey(), plaintext, kDefaultRecordSize);
}

std::optional<Bytes> webPushEncrypt(const WebPushSubscriptionKeys& subscription, std::string_view plaintext) {
  const auto senderKey = P256KeyPair::generate();
  if (!senderKey) return std::nullopt;
  // Each call gets a new key pair and a new 16-byte salt, the salt size aes128gcmEncrypt requires.
  return webPushEncrypt(subscription, *senderKey, randomBytes(kContentSaltSize), plaintext);
}

std::optional<std::string> webPushDecrypt(const Bytes& body, const P256KeyPair& subscriptionKey, const Bytes& auth) {
  if (auth.size() != kWebPushAuthSecretSize) return std::nullopt;
  // A key id that is not a valid P-256 point makes agree fail, so the lambda returns nullopt and
  // decryption is refused.
  return aes128gcmDecrypt(body, [&](const Bytes& senderPublic) -> std::optional<Bytes> {
    const auto secret = subscriptionKey.agree(senderPublic);
    if (!secret) return std::nullopt;
    return messageIkm(*secret, auth, subscriptionKey.publicKey(), senderPublic);
  });
}

std::optional<std::string> pushEndpointOrigin(std::string_view endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (!startsWith(endpoint, kScheme)) return std::nullopt;
  const auto rest = endpoint.substr(kScheme.size());
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  // Hosts containing user info ('@'), spaces or backslashes are refused.
  if (host.empty() || host.find_first_of("@ \\") != std::string_view::npos) return std::nullopt;
  return std::string(kScheme) + std::string(host);
}

std::optional<std::string> vapidToken(const P256KeyPair& key, std::string_view audience, std::string_view subject,
                                      long long expiresAt) {
  const auto origin = pushEndpointOrigin(audience);
  // The audience must already be a bare origin, so a trailing slash or any path fails this
  // equality check.
  if (!origin || *origin != audience) return std::nullopt;
  if (!startsWith(subject, "mailto:") && !startsWith(subject, "https://")) return std::nullopt;

  // nlohmann::json objects keep their keys sorted, so the header and claims are dumped as compact
  // JSON in a fixed key order.
  const nlohmann::json header = {{"typ", "JWT"}, {"alg", "ES256"}};
  const nlohmann::json claims = {{"aud", audience}, {"exp", expiresAt}, {"sub", subject}};
  const auto signingInput = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
  // The signer is reloaded from PEM on each call. A failed export gives an empty string, which
  // fromPem refuses.
  const auto signer = Es256PrivateKey::fromPem(key.privateKeyPem());
  if (!signer) return std::nullopt;
  const auto signature = signer->sign(signingInput);
  if (!signature) return std::nullopt;
  return signingInput + "." + base64UrlEncode(Bytes(signature->begin(), signature->end()));
}

std::optional<std::string> vapidAuthorization(const P256KeyPair& key, std::string_view audience,
                                              std::string_view subject, std::chrono::system_clock::time_point now,
                                              std::chrono::seconds lifetime) {
  // Lifetimes are clamped to between one second and 24 hours. For example, with now at 1000
  // seconds since the epoch and a lifetime of 0, exp becomes 1001.
  lifetime = std::clamp(lifetime, std::chrono::seconds(1), kVapidMaxLifetime);
  const auto expiresAt =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + lifetime.count();
  const auto token = vapidToken(key, audience, subject, expiresAt);
  if (!token) return std::nullopt;
  // The public key is the raw 65-byte point in base64url, the key whose private half signed the
  // token.
  return "vapid t=" + *token + ", k=" + base64UrlEncode(key.publicKey());
}

}  // namespace deskwave
