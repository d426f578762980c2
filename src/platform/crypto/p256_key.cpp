/*
 * Holds P-256 keys as OpenSSL EVP_PKEY objects and converts them to and from the raw forms
 * exchanged with browsers: the 65-byte uncompressed point and the 32-byte scalar. keyFromParts
 * builds keys from their parts through an OSSL_PARAM list, both for an imported private scalar and
 * for a peer's public point in agree. Each peer point passes an explicit on-curve check in
 * publicKeyFromPoint before a key is built from it. P256KeyPair stores the public point next to
 * the key, so publicKey() needs no OpenSSL call, and PEM export goes through a memory BIO.
 */
#include "platform/crypto/p256_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace deskwave {
namespace {

constexpr std::size_t kScalarSize = 32;
// One 0x04 prefix byte plus the 32-byte x and y coordinates.
constexpr std::size_t kPointSize = 65;
constexpr char kGroupName[] = SN_X9_62_prime256v1;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::shared_ptr<evp_pkey_st> ownKey(EVP_PKEY* key) {
  // A null key gives an empty pointer, so callers can test the result directly.
  return key ? std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free) : nullptr;
}

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free); }

std::optional<Bytes> encodedPublicKey(EVP_PKEY* key) {
  Bytes point(kPointSize);
  size_t length = 0;
  // Only a 65-byte point that starts with 0x04 is accepted, so publicKey_ always holds the
  // uncompressed form.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length != kPointSize || point[0] != 0x04)
    return std::nullopt;
  return point;
}

// Builds a key from its parts; `privateKey` may be null for a public key only.
std::shared_ptr<evp_pkey_st> keyFromParts(const Bytes& publicKey, const BIGNUM* privateKey) {
  ParamBuilder builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The group name is pushed with length 0, so the builder takes its length from the terminating
  // NUL.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) !=
          1 ||
      (privateKey && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateKey) != 1))
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
  KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // With a scalar, the key is imported as a full pair, which agree and the private PEM export
  // need; without one, only the public half is imported.
  const int selection = privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return ownKey(key);
}

std::shared_ptr<evp_pkey_st> publicKeyFromPoint(const Bytes& point) {
  // Compressed and other encodings fail this size and prefix check before any OpenSSL call is
  // made.
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  // Decoded first so that a point off the curve is refused before any use.
  auto group = p256();
  Point decoded(group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
  if (!decoded || EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), decoded.get(), nullptr) != 1)
    return nullptr;
  return keyFromParts(point, nullptr);
}

std::string pem(EVP_PKEY* key, bool privatePart) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  // The private key is written unencrypted, with no cipher and no password. Any failure gives an
  // empty string.
  const int ok = privatePart ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return {};
  char* data = nullptr;
  // The text is copied out because data points into the BIO's buffer, which is freed along with
  // bio on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::optional<P256KeyPair> P256KeyPair::generate() {
  // The public point is read back once after generation and cached in the pair.
  auto key = ownKey(EVP_EC_gen(kGroupName));
  if (!key) return std::nullopt;
  auto point = encodedPublicKey(key.get());
  if (!point) return std::nullopt;
  return P256KeyPair(std::move(key), std::move(*point));
}

std::optional<P256KeyPair> P256KeyPair::fromPrivateKey(const Bytes& privateKey) {
  // The scalar must be exactly 32 bytes, big-endian. Shorter encodings of small scalars are
  // refused, not padded.
  if (privateKey.size() != kScalarSize) return std::nullopt;
  auto group = p256();
  Bn scalar(BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr), BN_free);
  // Valid scalars run from 1 to n-1, where n is the group order; zero and anything at or above n
  // are refused.
  if (!group || !scalar || BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return std::nullopt;
  // The public point is d·G; OpenSSL does not derive it on import.
  Point point(EC_POINT_new(group.get()), EC_POINT_free);
  Bytes publicKey(kPointSize);
  // With the scalar as its first factor, EC_POINT_mul computes scalar times the generator.
  // point2oct returns the number of bytes written, which must be 65 for the uncompressed form.
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(),
                         nullptr) != kPointSize)
    return std::nullopt;
  auto key = keyFromParts(publicKey, scalar.get());
  if (!key) return std::nullopt;
  return P256KeyPair(std::move(key), std::move(publicKey));
}

Bytes P256KeyPair::privateKey() const {
  BIGNUM* raw = nullptr;
  // Returns an empty Bytes, not nullopt, when the export fails.
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
  // BN_clear_free wipes the scalar's memory before freeing it.
  Bn scalar(raw, BN_clear_free);
  Bytes out(kScalarSize);
  // The output is left-padded to 32 bytes, so a scalar with leading zero bytes still round-trips
  // through fromPrivateKey.
  if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kScalarSize)) return {};
  return out;
}

std::optional<Bytes> P256KeyPair::agree(const Bytes& peerPublicKey) const {
  // The peer point is validated and turned into a public-only key first, so a malformed point ends
  // here with nullopt.
  auto peer = publicKeyFromPoint(peerPublicKey);
  if (!peer) return std::nullopt;
  KeyContext ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  size_t length = 0;
  // The first derive call, with a null buffer, only reports the secret length. The second fills
  // the buffer and must give 32 bytes, the size of the x coordinate.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
    return std::nullopt;
  Bytes secret(length);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kScalarSize) return std::nullopt;
  return secret;
}

std::string P256KeyPair::privateKeyPem() const { return pem(key_.get(), true); }
std::string P256KeyPair::publicKeyPem() const { return pem(key_.get(), false); }

// Builds a key and discards it, so this accepts exactly the points that agree would accept from a
// peer.
bool isP256PublicKey(const Bytes& point) { return publicKeyFromPoint(point) != nullptr; }

}  // namespace deskwave
