/*
 * Tests the signing of local requests and the verifier's verdict for each way a request can go
 * wrong, including its memory of nonces and how that memory is bounded. They also test parsing of
 * the phone access modes and loopback detection, then the gate's per-mode decision from peer
 * address and signature. Last, they run the server's endpoint layer in virtual time to show that
 * refused requests never reach its hooks. Requests are built by signedRequest from a shared key
 * and LAN peer address, and each test asserts on the verdict, the refusal or the recorded hook
 * messages.
 */
#include "local/phone_access.h"

#include <gmock/gmock.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "local/local_server.h"
#include "local/request_signature.h"
#include "platform/crypto/crypto.h"
#include "platform/net/network_interfaces.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/virtual_time.h"
#include "relay/pairing_manager.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using ::testing::IsEmpty;
using Json = nlohmann::json;

// Non-loopback peer address, so that the access gate treats these requests as coming from another
// device.
constexpr const char* kLanPeer = "192.168.1.20";
// Signing key derived from a test secret and shared by every test; most cases sign and verify with
// it.
const LocalSigningKey kKey = localSigningKey("acct-1234");

// A request as the framing hands it over, signed with `key` at `signedAt`.
LocalRequest signedRequest(const LocalSigningKey& key, WallTime signedAt, const std::string& path = "/",
                           const std::string& body = R"({"target":"cursor","text":"fix it"})",
                           const std::string& nonce = {}) {
  // Only content-type is set before the signing headers are appended after it, so the "no headers"
  // case's resize(1) keeps just this header and pop_back removes the last signing header.
  LocalRequest request{"POST", path, body, true, {{"content-type", "application/json"}}, kLanPeer};
  for (auto& [name, value] : signLocalRequest(key, "POST", path, body, signedAt, nonce)) {
    std::string lower;
    // Header names are lower-cased because the tests look them up and overwrite them by their
    // lower-case names, such as x-deskwave-timestamp.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(lower, value);
  }
  return request;
}

// Replaces the value of every header whose name matches exactly and case-sensitively. If no header
// matches, nothing is added.
void setHeader(LocalRequest& request, const std::string& name, const std::string& value) {
  for (auto& [n, v] : request.headers)
    if (n == name) v = value;
}

TEST(RequestSignatureTest, TheSigningKeyIsNeitherTheRoomNorThePayloadKey) {
  const std::string secret = "acct-1234";
  const auto key = localSigningKey(secret);
  // The key is sha256 of the secret plus a fixed suffix. The next checks show that it differs from
  // both pairing suffixes and from a neighbouring secret.
  EXPECT_EQ(key, sha256(secret + ":Deskwave-local-sign-v1"));
  EXPECT_NE(key, sha256(secret + PairingManager::keySuffix));
  EXPECT_NE(key, sha256(secret + PairingManager::roomSuffix));
  EXPECT_NE(key, localSigningKey("acct-1235"));
  // The signed bytes are fixed so that other clients can reproduce them.
  EXPECT_EQ(signatureInput("POST", "/ack?x=1", "1700000000", "n0nce-n0nce-n0nce", "{}"),
            "POST\n/ack?x=1\n1700000000\nn0nce-n0nce-n0nce\n{}");
}

TEST(RequestSignatureTest, VerdictsForEachWayARequestCanBeWrong) {
  const auto now = VirtualTime::defaultStart();
  struct Case {
    const char* what;
    std::function<LocalRequest()> request;
    SignatureVerdict verdict;
  };
  // The 60 s cases are valid and the 61 s cases stale in both directions, which pins the accepted
  // clock skew to 60 s inclusive on either side of now.
  const std::vector<Case> cases = {
      {"good signature", [&] { return signedRequest(kKey, now); }, SignatureVerdict::valid},
      {"signed 60 s ago", [&] { return signedRequest(kKey, now - std::chrono::seconds(60)); }, SignatureVerdict::valid},
      {"signed 60 s ahead", [&] { return signedRequest(kKey, now + std::chrono::seconds(60)); },
       SignatureVerdict::valid},
      {"wrong key", [&] { return signedRequest(localSigningKey("someone-else"), now); }, SignatureVerdict::wrong},
      {"body changed",
       [&] {
         auto r = signedRequest(kKey, now);
         r.body = R"({"target":"cursor","text":"rm -rf ~"})";
         return r;
       },
       SignatureVerdict::wrong},
      {"path changed",
       [&] {
         auto r = signedRequest(kKey, now, "/perm-answer", R"({"id":"A","decision":"allow"})");
         r.path = "/perm-answer?x";
         return r;
       },
       SignatureVerdict::wrong},
      {"method changed",
       [&] {
         auto r = signedRequest(kKey, now);
         r.method = "PUT";
         return r;
       },
       SignatureVerdict::wrong},
      {"timestamp changed after signing",
       [&] {
         auto r = signedRequest(kKey, now);
         // Adding 1 keeps the header a well-formed number, so the result is wrong rather than
         // malformed. The timestamp is part of the signed bytes.
         setHeader(r, "x-deskwave-timestamp", std::to_string(std::stoll(*r.header("x-deskwave-timestamp")) + 1));
         return r;
       },
       SignatureVerdict::wrong},
      {"signature in upper case",
       [&] {
         auto r = signedRequest(kKey, now);
         auto sig = *r.header("x-deskwave-signature");
         // The signature is compared exactly. An upper-cased copy is rejected as wrong, not
         // accepted or reported as malformed.
         for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         setHeader(r, "x-deskwave-signature", sig);
         return r;
       },
       SignatureVerdict::wrong},
      {"stale: 61 s ago", [&] { return signedRequest(kKey, now - std::chrono::seconds(61)); }, SignatureVerdict::stale},
      {"stale: 61 s ahead", [&] { return signedRequest(kKey, now + std::chrono::seconds(61)); },
       SignatureVerdict::stale},
      {"no headers",
       [&] {
         auto r = signedRequest(kKey, now);
         // With every signing header gone the verdict is missing. With only some gone, as in the
         // next case, it is malformed.
         r.headers.resize(1);
         return r;
       },
       SignatureVerdict::missing},
      {"signature header missing",
       [&] {
         auto r = signedRequest(kKey, now);
         r.headers.pop_back();
         return r;
       },
       SignatureVerdict::malformed},
      {"timestamp not a number",
       [&] {
         auto r = signedRequest(kKey, now);
         // A leading minus sign makes the timestamp malformed, so the verifier accepts only
         // unsigned digits there.
         setHeader(r, "x-deskwave-timestamp", "-1700000000");
         return r;
       },
       SignatureVerdict::malformed},
      {"nonce too short", [&] { return signedRequest(kKey, now, "/", "{}", "short"); }, SignatureVerdict::malformed},
      {"nonce with a line feed", [&] { return signedRequest(kKey, now, "/", "{}", "0123456789abcdef\nx"); },
       SignatureVerdict::malformed},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh verifier so that nonces remembered from earlier cases cannot turn a
    // later case into replayed.
    RequestVerifier verifier;
    EXPECT_EQ(verifier.verify(kKey, c.request(), now), c.verdict) << c.what;
  }
}

TEST(RequestSignatureTest, ACopyIsRefusedForAsLongAsItsTimestampIsAcceptedAndMemoryStaysBounded) {
  auto time = VirtualTime::create();
  auto clock = time->clock();
  RequestVerifier verifier;
  const auto first = signedRequest(kKey, clock->now(), "/", "{}", "nonce-0000000001");
  EXPECT_EQ(verifier.verify(kKey, first, clock->now()), SignatureVerdict::valid);
  EXPECT_EQ(verifier.verify(kKey, first, clock->now()), SignatureVerdict::replayed);
  // The same nonce with another body and a fresh signature is a replay too.
  EXPECT_EQ(verifier.verify(kKey, signedRequest(kKey, clock->now(), "/ack", "[]", "nonce-0000000001"), clock->now()),
            SignatureVerdict::replayed);
  // At exactly 60 s the timestamp is still accepted, so the remembered nonce still refuses the
  // copy.
  time->advance(Seconds(60));
  EXPECT_EQ(verifier.verify(kKey, first, clock->now()), SignatureVerdict::replayed) << "still within the window";
  // One second more puts the timestamp outside the window, and the verdict becomes stale instead
  // of replayed.
  time->advance(Seconds(1));
  EXPECT_EQ(verifier.verify(kKey, first, clock->now()), SignatureVerdict::stale);

  // Fill the memory within one window: further requests are refused, not
  // remembered over a forgotten nonce, until the window moves on.
  for (std::size_t i = 0; verifier.remembered() < RequestVerifier::kMaxRemembered; ++i)
    ASSERT_EQ(verifier.verify(kKey, signedRequest(kKey, clock->now()), clock->now()), SignatureVerdict::valid) << i;
  // Once kMaxRemembered nonces are held, a new valid request is refused as busy. No older nonce is
  // evicted to make room, so a copy of an earlier request cannot slip back in.
  EXPECT_EQ(verifier.verify(kKey, signedRequest(kKey, clock->now()), clock->now()), SignatureVerdict::busy);
  EXPECT_EQ(verifier.remembered(), RequestVerifier::kMaxRemembered);
  // Moving 61 s past the fill lets every remembered nonce expire, so only the newly accepted
  // request's nonce remains, giving a count of 1.
  time->advance(Seconds(61));
  EXPECT_EQ(verifier.verify(kKey, signedRequest(kKey, clock->now()), clock->now()), SignatureVerdict::valid);
  EXPECT_EQ(verifier.remembered(), 1u);
}

TEST(PhoneAccessTest, NamesParseBothWaysAndLoopbackIsRecognised) {
  // Every listed choice's name must parse back to its own mode. Wrong case, as in "Paired", and
  // the empty string give nullopt.
  for (const auto& choice : kPhoneAccessChoices) EXPECT_EQ(parsePhoneAccess(choice.name), choice.mode);
  EXPECT_EQ(parsePhoneAccess("Paired"), std::nullopt);
  EXPECT_EQ(parsePhoneAccess(""), std::nullopt);
  // The whole 127/8 range, ::1 and IPv4-mapped 127 addresses count as loopback. Truncated or extra
  // octets, out-of-range octets, "::", link-local addresses and host names do not.
  for (const char* peer : {"127.0.0.1", "127.255.3.4", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackAddress(peer)) << peer;
  for (const char* peer : {"", "192.168.1.20", "128.0.0.1", "::", "::2", "127.0.0", "127.0.0.1.5", "1127.0.0.1",
                           "127.0.0.256", "fe80::1", "::ffff:10.0.0.1", "localhost"})
    EXPECT_FALSE(isLoopbackAddress(peer)) << peer;
}

TEST(PhoneAccessTest, EachModeDecidesPerPeerAndSignature) {
  const auto now = VirtualTime::defaultStart();
  struct Case {
    PhoneAccess mode;
    std::optional<LocalSigningKey> key;
    const char* peer;
    bool sign;
    std::string status;  // empty: let through
  };
  // The table shows any admitting unsigned LAN requests. Paired requires a valid signature unless
  // the peer is loopback, and with no key it refuses even a signed LAN request. Off answers only
  // loopback, with 403 for all others. An empty peer counts as non-loopback.
  const std::vector<Case> cases = {
      {PhoneAccess::any, kKey, kLanPeer, false, ""},
      {PhoneAccess::paired, kKey, kLanPeer, true, ""},
      {PhoneAccess::paired, kKey, kLanPeer, false, "401 Unauthorized"},
      {PhoneAccess::paired, kKey, "", false, "401 Unauthorized"},
      {PhoneAccess::paired, kKey, "127.0.0.1", false, ""},
      {PhoneAccess::paired, kKey, "::1", false, ""},
      {PhoneAccess::paired, std::nullopt, kLanPeer, true, "401 Unauthorized"},
      {PhoneAccess::paired, std::nullopt, "127.0.0.1", false, ""},
      {PhoneAccess::off, kKey, kLanPeer, true, "403 Forbidden"},
      {PhoneAccess::off, kKey, "fe80::1", false, "403 Forbidden"},
      {PhoneAccess::off, kKey, "127.0.0.1", false, ""},
      {PhoneAccess::off, kKey, "::1", false, ""},
  };
  for (const auto& c : cases) {
    PhoneAccessGate gate;
    gate.set(c.mode, c.key);
    // The unsigned request has no headers at all. The peer is overwritten on the next line in both
    // branches.
    auto request = c.sign ? signedRequest(kKey, now) : LocalRequest{"POST", "/", "{}", true, {}, ""};
    request.peer = c.peer;
    const auto refusal = gate.refusal(request, now);
    const std::string what = std::string(phoneAccessChoice(c.mode).name) + " from \"" + c.peer + "\"";
    if (c.status.empty()) {
      EXPECT_EQ(refusal, std::nullopt) << what;
      continue;
    }
    ASSERT_TRUE(refusal) << what;
    EXPECT_EQ(refusal->status, c.status) << what;
    // A refusal body must be JSON carrying a non-empty "error" string, besides the status.
    const auto body = Json::parse(refusal->body);
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty()) << what;
  }
}

// The server's endpoint layer in virtual time: a refused request changes nothing.
class PhoneAccessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks only record what reached them, so an empty messages list proves that a refused
    // request had no effect.
    server = LocalServer::create(time->runtime(), io.pool(), nullptr, {0, true, 30.0, 256}, [](const std::string&) {});
    server->onMessage = [this](const std::string& target, const std::string& text) {
      messages.push_back(target + " " + text);
    };
    server->onPermAnswer = [this](const std::string& decision) { messages.push_back("answer " + decision); };
    server->ackHandler = [this](const std::vector<std::string>& ids) { messages.push_back("ack " + ids.front()); };
  }
  WallTime now() { return time->clock()->now(); }
  // Runs virtual time until idle after handling, so any hook work queued on the runtime has run
  // before the test asserts on messages.
  LocalResponse handle(const LocalRequest& request) {
    auto response = server->handle(request);
    time->runUntilIdle();
    return response;
  }

  AsioRuntime io{1};
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<LocalServer> server;
  std::vector<std::string> messages;
};

TEST_F(PhoneAccessServerTest, RefusedRequestsHaveNoEffect) {
  server->setPhoneAccess(PhoneAccess::paired, kKey);
  const std::vector<LocalRequest> refused = {
      LocalRequest{"POST", "/", R"({"target":"cursor","text":"fix it"})", true, {}, kLanPeer},
      signedRequest(localSigningKey("guess"), now()),
      signedRequest(kKey, now() - std::chrono::seconds(61)),
      LocalRequest{"POST", "/perm-answer", R"({"id":"R1","decision":"allow"})", true, {}, kLanPeer},
      LocalRequest{"POST", "/ack", R"({"ids":["A"]})", true, {}, kLanPeer},
  };
  // Under paired, each of these is refused with 401: unsigned, wrong key, 61 s stale, and the
  // unsigned perm-answer and ack.
  for (const auto& request : refused) EXPECT_EQ(handle(request).status, "401 Unauthorized") << request.path;
  EXPECT_THAT(messages, IsEmpty());
  EXPECT_THAT(server->permissions().list(now()), IsEmpty());
  // The refused perm-answer left no decision, so the entry still reads pending.
  EXPECT_EQ(server->permissions().decision("R1"), "pending") << "no decision recorded";

  const auto good = signedRequest(kKey, now());
  EXPECT_EQ(handle(good).status, "200 OK");
  EXPECT_THAT(messages, ::testing::ElementsAre("cursor fix it"));
  // A copy of the accepted request is refused and not delivered again.
  EXPECT_EQ(handle(good).status, "401 Unauthorized");
  EXPECT_EQ(messages.size(), 1u);

  server->setPhoneAccess(PhoneAccess::off, kKey);
  // Off refuses LAN peers with 403 even when the request is correctly signed.
  EXPECT_EQ(handle(signedRequest(kKey, now())).status, "403 Forbidden");
  EXPECT_EQ(messages.size(), 1u);
  // This computer's own hook scripts are still answered.
  auto local = LocalRequest{"POST", "/", R"({"target":"codex","text":"hi"})", true, {}, "127.0.0.1"};
  EXPECT_EQ(handle(local).status, "200 OK");
  EXPECT_EQ(messages.back(), "codex hi");
}

TEST_F(PhoneAccessServerTest, OverASocketTheClientsAddressDecides) {
  // Over loopback the peer is this computer: served in every mode.
  server->setPhoneAccess(PhoneAccess::off, std::nullopt);
  server->start();
  // The server was created with port 0 and reports its bound port only after start.
  ASSERT_TRUE(server->port());
  // This client connects over loopback, so the socket's peer address is loopback and the request
  // is served even in off mode with no key.
  const auto r = parseResponse(exchange(*server->port(), post("/", R"({"target":"cursor","text":"over tcp"})")));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  time->runUntilIdle();
  EXPECT_THAT(messages, ::testing::ElementsAre("cursor over tcp"));
}

}  // namespace
}  // namespace deskwave::testing
