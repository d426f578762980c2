#pragma once

// The browser's and the push service's side of Web Push, for the sender's
// tests: a subscription made as a browser makes one, and the checks a push
// service makes of the VAPID Authorization header.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/crypto/es256.h"
#include "platform/crypto/p256_key.h"
#include "platform/crypto/web_push.h"
#include "platform/text/base64.h"

namespace deskwave::testing {

// A browser's push subscription: its own key pair and authentication secret.
struct BrowserSubscription {
  std::string endpoint;
  deskwave::P256KeyPair key;
  Bytes auth;

  static BrowserSubscription make(std::string endpoint) {
    auto key = deskwave::P256KeyPair::generate();
    if (!key) throw std::runtime_error("P-256 key generation failed");
    return {std::move(endpoint), std::move(*key), randomBytes(kWebPushAuthSecretSize)};
  }
  std::string p256dh() const { return base64UrlEncode(key.publicKey()); }
  std::string authText() const { return base64UrlEncode(auth); }
  // The message of a push body, as the browser reads it.
  std::optional<std::string> open(const std::string& body) const {
    return webPushDecrypt(Bytes(body.begin(), body.end()), key, auth);
  }
};

// PEM of an uncompressed P-256 point: the fixed SubjectPublicKeyInfo prefix
// for prime256v1, then the point.
inline std::string publicKeyPemOfPoint(const Bytes& point) {
  static const unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                          0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  Bytes der;
  der.reserve(sizeof kPrefix + point.size());
  for (const auto byte : kPrefix) der.push_back(byte);
  for (const auto byte : point) der.push_back(byte);
  const auto body = base64Encode(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// What a push service finds wrong with the Authorization header of a push to
// its origin `audience` received at `now` ("vapid t=JWT, k=KEY": an ES256
// token signed by KEY, for this audience, expiring in the future and no more
// than 24 hours ahead, naming a contact); empty when nothing is. `publicKey`
// receives KEY.
inline std::string vapidProblem(const std::string& authorization, const std::string& audience,
                                std::chrono::system_clock::time_point now, std::string* publicKey = nullptr) {
  if (!authorization.starts_with("vapid ")) return "not a vapid header";
  std::string token, key;
  std::size_t start = 6;
  while (start < authorization.size()) {
    auto end = authorization.find(',', start);
    if (end == std::string::npos) end = authorization.size();
    auto part = authorization.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    if (part.starts_with("t=")) token = part.substr(2);
    if (part.starts_with("k=")) key = part.substr(2);
    start = end + 1;
  }
  if (publicKey) *publicKey = key;
  const auto point = base64UrlDecode(key);
  if (!point || !isP256PublicKey(*point)) return "k= is not a P-256 point";
  const auto firstDot = token.find('.');
  const auto secondDot = token.find('.', firstDot + 1);
  if (firstDot == std::string::npos || secondDot == std::string::npos) return "t= is not a JWT";
  const auto header = base64UrlDecode(token.substr(0, firstDot));
  const auto claimsText = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = base64UrlDecode(token.substr(secondDot + 1));
  if (!header || !claimsText || !signature || signature->size() != 64) return "t= parts are not base64url";
  Es256Signature raw{};
  std::copy(signature->begin(), signature->end(), raw.begin());
  if (!es256Verify(publicKeyPemOfPoint(*point), token.substr(0, secondDot), raw)) return "signature does not verify";
  const auto head = nlohmann::json::parse(header->begin(), header->end(), nullptr, false);
  if (!head.is_object() || head.value("alg", "") != "ES256") return "alg is not ES256";
  const auto claims = nlohmann::json::parse(claimsText->begin(), claimsText->end(), nullptr, false);
  if (!claims.is_object()) return "claims are not an object";
  if (claims.value("aud", "") != audience) return "aud is " + claims.value("aud", std::string("missing"));
  if (!claims.contains("exp") || !claims["exp"].is_number_integer()) return "exp missing";
  const auto exp = claims["exp"].get<long long>();
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (exp <= nowSeconds) return "exp is past";
  if (exp > nowSeconds + 24 * 3600) return "exp is more than 24 hours ahead";
  const auto sub = claims.value("sub", "");
  if (!sub.starts_with("mailto:") && !sub.starts_with("https://")) return "sub is not a contact";
  return {};
}

}  // namespace deskwave::testing
