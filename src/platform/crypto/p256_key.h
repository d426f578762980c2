#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/text/bytes.h"

struct evp_pkey_st;

namespace deskwave {

// A P-256 key pair for key agreement (ECDH) and for signing, held in the raw
// forms browsers and push services exchange: the public key as the 65-byte
// uncompressed point 0x04 || x || y, the private key as the 32-byte scalar.
// Copies share the same key.
class P256KeyPair {
 public:
  // A fresh key pair from OpenSSL's random source; nullopt only when OpenSSL
  // fails.
  static std::optional<P256KeyPair> generate();
  // The pair whose private scalar is `privateKey` (32 bytes, big-endian);
  // nullopt when it is not a valid P-256 private key.
  static std::optional<P256KeyPair> fromPrivateKey(const Bytes& privateKey);

  const Bytes& publicKey() const { return publicKey_; }
  Bytes privateKey() const;

  // The shared secret (the 32-byte x coordinate) with the holder of the
  // uncompressed point `peerPublicKey`; nullopt when that is not a point on
  // the curve.
  std::optional<Bytes> agree(const Bytes& peerPublicKey) const;

  // The key in PEM: "PRIVATE KEY" (PKCS#8) and "PUBLIC KEY", for the ES256
  // signer and verifier.
  std::string privateKeyPem() const;
  std::string publicKeyPem() const;

 private:
  P256KeyPair(std::shared_ptr<evp_pkey_st> key, Bytes publicKey)
      : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
  std::shared_ptr<evp_pkey_st> key_;
  Bytes publicKey_;
};

// True when `point` is a 65-byte uncompressed point on P-256.
bool isP256PublicKey(const Bytes& point);

}  // namespace deskwave
