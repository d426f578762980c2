/*
 * Checks the encryption and signing used to send Web Push messages. The aes128gcm content coding
 * is run against its published examples and against cut, altered and oversized bodies. Web Push
 * encryption is matched byte for byte against the worked example, then round-tripped with fresh
 * keys. P-256 key pairs are checked for key agreement and for the limits on private scalars. VAPID
 * authorization headers are split apart, their JWT decoded and its ES256 signature verified
 * against the sender's public key. A fixed salt and fixed keys make encryption deterministic, so
 * outputs can be compared as base64url text.
 */
#include "platform/crypto/web_push.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/content_encoding.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/es256.h"
#include "platform/crypto/p256_key.h"
#include "platform/text/base64.h"

namespace deskwave {
namespace {

// Decodes base64url test data. A bad string fails the current test and yields empty bytes, so
// later checks fail instead of crashing.
Bytes b64(std::string_view text) {
  auto bytes = base64UrlDecode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The two examples of the "aes128gcm" content coding's definition (RFC 8188).
const Bytes kWalrusIkm = b64("yqdlZ-tYemfogSmv7Ws5PQ");
const Bytes kWalrusBody = b64("I1BsxtFttlv3u_Oo94xnmwAAEAAA-NAVub2qFgBEuQKRapoZu-IxkIva3MEB1PD-ly8Thjg");
const Bytes kTwoRecordIkm = b64("BO3ZVPxUlnLORbVGMpbT1Q");
const Bytes kTwoRecordBody =
    b64("uNCkWiNYzKTnBN9ji3-qWAAAABkCYTHOG8chz_gnvgOqdGYovxyjuqRyJFjEDyoF1Fvkj6hQPdPHI51OEUKEpgz3SsLWIqS_uA");

// Key lookup for decryption that ignores the key id it is given and always returns the same input
// keying material.
auto fixedIkm(const Bytes& ikm) {
  return [ikm](const Bytes&) -> std::optional<Bytes> { return ikm; };
}

TEST(ContentEncodingTest, MatchesThePublishedExamples) {
  // The salt is fixed to the first 16 bytes of the expected body and the record size to 4096, so
  // encryption is deterministic and must match the example exactly.
  const auto body = aes128gcmEncrypt(kWalrusIkm, b64("I1BsxtFttlv3u_Oo94xnmw"), {}, "I am the walrus", 4096);
  ASSERT_TRUE(body);
  EXPECT_EQ(base64UrlEncode(*body), base64UrlEncode(kWalrusBody));
  EXPECT_EQ(aes128gcmDecrypt(kWalrusBody, fixedIkm(kWalrusIkm)), "I am the walrus");

  // Two full records of size 25 with padding, and the key id "a1".
  Bytes seenKeyId;
  // The lookup receives the key id read from the body header, which lets the test see it.
  const auto plaintext = aes128gcmDecrypt(kTwoRecordBody, [&](const Bytes& keyId) -> std::optional<Bytes> {
    seenKeyId = keyId;
    return kTwoRecordIkm;
  });
  EXPECT_EQ(plaintext, "I am the walrus");
  EXPECT_EQ(text(seenKeyId), "a1");
}

TEST(ContentEncodingTest, RefusesDamagedOrIncompleteBodies) {
  // Header of the two-record example: a 16-byte salt, a 4-byte record size, a 1-byte key id length
  // and the 2-byte key id.
  const std::size_t twoRecordHeader = 16 + 4 + 1 + 2;
  struct Case {
    const char* name;
    Bytes body;
    Bytes ikm;
  };
  auto flipped = [](Bytes body, std::size_t at) {
    body[at] ^= 0x01;
    return body;
  };
  auto cut = [](const Bytes& body, std::size_t size) {
    return Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
  };
  // Replaces the 4-byte big-endian record size after the salt with a single small value.
  auto withRecordSize = [](Bytes body, std::uint8_t size) {
    std::fill(body.begin() + 16, body.begin() + 19, 0);
    body[19] = size;
    return body;
  };
  // Appends 17 zero bytes, as much as a tag plus a delimiter, after a body whose last record has
  // already ended.
  auto extended = [](Bytes body) {
    body.insert(body.end(), 17, 0);
    return body;
  };
  // Each case changes one thing: the key, one bit of the salt, ciphertext or tag, the length, or
  // the declared record size. Each must make decryption fail rather than return text. Cutting the
  // walrus body at 21 bytes leaves only the header with its empty key id and no record.
  const Case cases[] = {
      {"wrong key", kWalrusBody, kTwoRecordIkm},
      {"changed salt", flipped(kWalrusBody, 0), kWalrusIkm},
      {"changed ciphertext", flipped(kWalrusBody, 25), kWalrusIkm},
      {"changed tag", flipped(kWalrusBody, kWalrusBody.size() - 1), kWalrusIkm},
      {"header only", cut(kWalrusBody, 21), kWalrusIkm},
      {"short header", cut(kWalrusBody, 10), kWalrusIkm},
      {"last record missing", cut(kTwoRecordBody, twoRecordHeader + 25), kTwoRecordIkm},
      {"last record cut", cut(kTwoRecordBody, kTwoRecordBody.size() - 3), kTwoRecordIkm},
      {"data after the last record", extended(kWalrusBody), kWalrusIkm},
      {"record size splitting the record", withRecordSize(kWalrusBody, 20), kWalrusIkm},
      {"record size smaller than a tag", withRecordSize(kWalrusBody, 16), kWalrusIkm},
  };
  for (const auto& c : cases) EXPECT_FALSE(aes128gcmDecrypt(c.body, fixedIkm(c.ikm))) << c.name;
  // A lookup that finds no key for the id also makes decryption fail.
  EXPECT_FALSE(aes128gcmDecrypt(kWalrusBody, [](const Bytes&) { return std::optional<Bytes>(); }));
}

TEST(ContentEncodingTest, RefusesWhatOneRecordCannotHold) {
  const Bytes salt(16, 7);
  // A 100-byte record holds 83 bytes of text plus a 1-byte delimiter and a 16-byte tag; 84 bytes
  // of text would need 101.
  EXPECT_TRUE(aes128gcmEncrypt(kWalrusIkm, salt, {}, std::string(100 - 17, 'x'), 100));
  EXPECT_FALSE(aes128gcmEncrypt(kWalrusIkm, salt, {}, std::string(100 - 16, 'x'), 100));
  // The salt must be exactly 16 bytes, and a 256-byte key id cannot fit the header's one-byte
  // length field.
  EXPECT_FALSE(aes128gcmEncrypt(kWalrusIkm, Bytes(15, 7), {}, "hi"));
  EXPECT_FALSE(aes128gcmEncrypt(kWalrusIkm, salt, Bytes(256, 1), "hi"));
}

// The worked example of Web Push message encryption (RFC 8291, Section 5 and
// Appendix A).
struct Rfc8291 {
  static constexpr char kPlaintext[] = "When I grow up, I want to be a watermelon";
  const Bytes senderPrivate = b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
  const Bytes senderPublic =
      b64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
  const Bytes browserPrivate = b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
  const char* browserPublic = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
  const char* auth = "BTBZMqHH6r4Tts7J_aSIgg";
  const Bytes salt = b64("DGv6ra1nlYgDCS1FRnbzlw");
  const Bytes body =
      b64("DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
          "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
          "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
};

TEST(WebPushTest, EncryptsTheWorkedExampleByteForByte) {
  const Rfc8291 rfc;
  // Loading the example's private key must give back its public key and the same private bytes.
  const auto sender = P256KeyPair::fromPrivateKey(rfc.senderPrivate);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->publicKey(), rfc.senderPublic);
  EXPECT_EQ(sender->privateKey(), rfc.senderPrivate);
  const auto subscription = WebPushSubscriptionKeys::fromBase64Url(rfc.browserPublic, rfc.auth);
  ASSERT_TRUE(subscription);

  // This overload takes the sender key and the salt from the caller, so the body can be compared
  // byte for byte.
  const auto body = webPushEncrypt(*subscription, *sender, rfc.salt, Rfc8291::kPlaintext);
  ASSERT_TRUE(body);
  EXPECT_EQ(base64UrlEncode(*body), base64UrlEncode(rfc.body));
}

TEST(WebPushTest, TheBrowserSideDecryptsTheWorkedExample) {
  const Rfc8291 rfc;
  const auto browser = P256KeyPair::fromPrivateKey(rfc.browserPrivate);
  ASSERT_TRUE(browser);
  EXPECT_EQ(base64UrlEncode(browser->publicKey()), rfc.browserPublic);
  // Decryption takes the sender's key from the body's key id, so only the browser key pair and the
  // auth secret are passed in.
  EXPECT_EQ(webPushDecrypt(rfc.body, *browser, b64(rfc.auth)), Rfc8291::kPlaintext);

  auto wrongAuth = b64(rfc.auth);
  wrongAuth[0] ^= 1;
  // One changed bit in auth, or a different browser key, must make decryption fail.
  EXPECT_FALSE(webPushDecrypt(rfc.body, *browser, wrongAuth));
  const auto otherBrowser = P256KeyPair::generate();
  ASSERT_TRUE(otherBrowser);
  EXPECT_FALSE(webPushDecrypt(rfc.body, *otherBrowser, b64(rfc.auth)));
}

TEST(WebPushTest, FreshMessagesRoundTripWithNewSaltAndKeyEachTime) {
  const auto browser = P256KeyPair::generate();
  ASSERT_TRUE(browser);
  const Bytes auth = randomBytes(16);
  const auto subscription =
      WebPushSubscriptionKeys::fromBase64Url(base64UrlEncode(browser->publicKey()), base64UrlEncode(auth));
  ASSERT_TRUE(subscription);

  const std::string message = R"({"title":"Claude","body":"Done: 3 files changed ✅"})";
  // Without a given key or salt, each call makes new ones, so the same plaintext gives different
  // bodies.
  const auto first = webPushEncrypt(*subscription, message);
  const auto second = webPushEncrypt(*subscription, message);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(webPushDecrypt(*first, *browser, auth), message);
  EXPECT_EQ(webPushDecrypt(*second, *browser, auth), message);
  // Salt (bytes 0-15) and sender key (the key id, bytes 21-85) are new per message.
  EXPECT_NE(Bytes(first->begin(), first->begin() + 16), Bytes(second->begin(), second->begin() + 16));
  EXPECT_NE(Bytes(first->begin() + 21, first->begin() + 86), Bytes(second->begin() + 21, second->begin() + 86));
  // The key id length byte reads 65, matching the 65-byte slice compared above.
  EXPECT_EQ((*first)[20], 65);

  const auto longest = webPushEncrypt(*subscription, std::string(kWebPushMaxPlaintext, 'x'));
  ASSERT_TRUE(longest);
  // The longest allowed plaintext fills the message to exactly 4096 bytes. One more byte is
  // refused rather than split into a second record.
  EXPECT_EQ(longest->size(), 4096u);
  EXPECT_EQ(webPushDecrypt(*longest, *browser, auth), std::string(kWebPushMaxPlaintext, 'x'));
  EXPECT_FALSE(webPushEncrypt(*subscription, std::string(kWebPushMaxPlaintext + 1, 'x')));
  // An empty plaintext round-trips to an empty string.
  EXPECT_EQ(webPushDecrypt(*webPushEncrypt(*subscription, ""), *browser, auth), "");
}

TEST(WebPushTest, RefusesMalformedSubscriptionKeys) {
  const Rfc8291 rfc;
  std::string offCurve = rfc.browserPublic;
  // Changing one base64url character keeps a 65-byte key of valid form, which the test expects to
  // lie off the curve.
  offCurve[10] = offCurve[10] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string p256dh;
    std::string auth;
  } cases[] = {
      {"not base64url", "BCVx+r7N", rfc.auth},
      {"key too short", std::string(rfc.browserPublic).substr(0, 40), rfc.auth},
      {"point not on the curve", offCurve, rfc.auth},
      {"compressed point", base64UrlEncode(Bytes(33, 2)), rfc.auth},
      {"auth too short", rfc.browserPublic, base64UrlEncode(Bytes(15, 1))},
      {"auth too long", rfc.browserPublic, base64UrlEncode(Bytes(17, 1))},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(WebPushSubscriptionKeys::fromBase64Url(c.p256dh, c.auth)) << c.name;
  // The unchanged example keys are accepted, so each failure above comes from its own change.
  EXPECT_TRUE(WebPushSubscriptionKeys::fromBase64Url(rfc.browserPublic, rfc.auth));
}

TEST(P256KeyPairTest, AgreesOnOneSecretAndRefusesInvalidScalars) {
  const auto a = P256KeyPair::generate();
  const auto b = P256KeyPair::generate();
  ASSERT_TRUE(a && b);
  // Each side combines its own private key with the other's public key, and both must get the same
  // 32-byte secret.
  const auto ab = a->agree(b->publicKey());
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(ab, b->agree(a->publicKey()));
  const auto reloaded = P256KeyPair::fromPrivateKey(a->privateKey());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->publicKey(), a->publicKey());
  // 65 bytes of one repeated value are refused as a peer key and yield no secret.
  EXPECT_FALSE(a->agree(Bytes(65, 4)));

  const Bytes order = b64("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  // Zero, the value named order, and scalars of 31 or 33 bytes are all refused. One less than
  // order is accepted, which places the upper limit exactly.
  for (const auto& bad : {Bytes(32, 0), order, Bytes(31, 1), Bytes(33, 1)})
    EXPECT_FALSE(P256KeyPair::fromPrivateKey(bad)) << base64UrlEncode(bad);
  auto belowOrder = order;
  belowOrder.back() -= 1;
  EXPECT_TRUE(P256KeyPair::fromPrivateKey(belowOrder));
}

// Splits a JSON Web Token into its decoded header and claims, and checks its
// signature against `publicKeyPem`.
struct DecodedToken {
  nlohmann::json header;
  nlohmann::json claims;
  bool signatureValid = false;
};

// Takes the parts around the first two dots. The signed input is the header and claims with the
// dot between them, and the signature must be the 64 raw bytes ES256 uses. A token without two
// dots fails the test and returns a default whose signature counts as invalid.
DecodedToken decodeToken(const std::string& token, const std::string& publicKeyPem) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << token;
  if (second == std::string::npos) return {};
  DecodedToken out;
  out.header = nlohmann::json::parse(text(b64(token.substr(0, first))));
  out.claims = nlohmann::json::parse(text(b64(token.substr(first + 1, second - first - 1))));
  const auto signature = b64(token.substr(second + 1));
  EXPECT_EQ(signature.size(), 64u);
  Es256Signature raw{};
  // Copies at most 64 bytes, so a wrongly sized signature cannot overrun the fixed array.
  std::copy_n(signature.begin(), std::min<std::size_t>(signature.size(), 64), raw.begin());
  out.signatureValid = es256Verify(publicKeyPem, token.substr(0, second), raw);
  return out;
}

TEST(VapidTest, TheAuthorizationCarriesASignedTokenAndThePublicKey) {
  const auto key = P256KeyPair::generate();
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto header =
      vapidAuthorization(*key, "https://push.example.net", "mailto:ops@example.org", now, std::chrono::hours(12));
  ASSERT_TRUE(header);
  const std::string prefix = "vapid t=";
  const std::string keyPart = ", k=" + base64UrlEncode(key->publicKey());
  ASSERT_EQ(header->rfind(prefix, 0), 0u) << *header;
  ASSERT_GT(header->size(), prefix.size() + keyPart.size());
  // The header must start with "vapid t=" and end with ", k=" followed by the sender's base64url
  // public key; the token is what lies between.
  ASSERT_EQ(header->substr(header->size() - keyPart.size()), keyPart) << *header;

  const auto token = header->substr(prefix.size(), header->size() - prefix.size() - keyPart.size());
  const auto decoded = decodeToken(token, key->publicKeyPem());
  EXPECT_TRUE(decoded.signatureValid);
  EXPECT_EQ(decoded.header, nlohmann::json({{"typ", "JWT"}, {"alg", "ES256"}}));
  EXPECT_EQ(decoded.claims, nlohmann::json({{"aud", "https://push.example.net"},
                                            {"exp", 1'700'000'000 + 12 * 3600},
                                            {"sub", "mailto:ops@example.org"}}));

  const auto other = P256KeyPair::generate();
  ASSERT_TRUE(other);
  // Another key pair's public key must not verify the signature.
  EXPECT_FALSE(decodeToken(token, other->publicKeyPem()).signatureValid);
  // A token whose claims were changed no longer verifies.
  const auto forged = *vapidToken(*key, "https://push.example.net", "mailto:ops@example.org", 1);
  const auto forgedClaims = base64UrlEncode(
      std::string(R"({"aud":"https://push.example.net","exp":9999999999,"sub":"mailto:ops@example.org"})"));
  const auto firstDot = forged.find('.');
  const auto secondDot = forged.find('.', firstDot + 1);
  // Keeps the signed header and the signature but swaps in new claims, so the signature no longer
  // matches what it covers.
  const auto tampered = forged.substr(0, firstDot + 1) + forgedClaims + forged.substr(secondDot);
  EXPECT_FALSE(decodeToken(tampered, key->publicKeyPem()).signatureValid);
}

TEST(VapidTest, LifetimeIsCappedAtADayAndInputsAreChecked) {
  const auto key = P256KeyPair::generate();
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000));
  const auto header =
      vapidAuthorization(*key, "https://fcm.googleapis.com", "https://deskwave.example", now, std::chrono::hours(48));
  ASSERT_TRUE(header);
  const auto token = header->substr(8, header->find(", k=") - 8);
  // A requested 48 h lifetime is cut to 24 h, so exp becomes 1000 + 86400.
  EXPECT_EQ(decodeToken(token, key->publicKeyPem()).claims["exp"], 1'000 + 24 * 3600);

  // The audience must be an https origin with a host and no path. The subject must be mailto: with
  // an address after it, or an https URL as accepted above.
  const struct {
    const char* audience;
    const char* subject;
  } bad[] = {
      {"http://push.example.net", "mailto:a@b.c"},
      {"https://push.example.net/send/1", "mailto:a@b.c"},
      {"https://", "mailto:a@b.c"},
      {"push.example.net", "mailto:a@b.c"},
      {"https://push.example.net", "ops@example.org"},
      {"https://push.example.net", "mailto:"},
      {"https://push.example.net", "http://x.org"},
  };
  for (const auto& c : bad)
    EXPECT_FALSE(vapidAuthorization(*key, c.audience, c.subject, now)) << c.audience << " " << c.subject;
}

TEST(VapidTest, TheAudienceIsTheEndpointsOrigin) {
  // Only the scheme, host and any port are kept; path, query and fragment are dropped.
  EXPECT_EQ(pushEndpointOrigin("https://fcm.googleapis.com/fcm/send/abc:def"), "https://fcm.googleapis.com");
  EXPECT_EQ(pushEndpointOrigin("https://push.example.net:8443/x?y#z"), "https://push.example.net:8443");
  EXPECT_EQ(pushEndpointOrigin("https://updates.push.services.mozilla.com"),
            "https://updates.push.services.mozilla.com");
  // Refused: plain http, an empty host, other schemes, empty input, and a user part before the
  // host.
  for (const char* bad : {"http://push.example.net/x", "https:///x", "ftp://a", "", "https://user@host/x"})
    EXPECT_FALSE(pushEndpointOrigin(bad)) << bad;
}

}  // namespace
}  // namespace deskwave
