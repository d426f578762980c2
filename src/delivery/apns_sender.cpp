/*
 * Sends alert pushes to the phone through APNs. Configuration comes from the environment or the
 * build-time defaults. The device token and the sandbox choice are loaded from the settings store
 * at construction and replaced through setDeviceToken and clearDeviceToken. send takes mutex_
 * while it reads the token, gets a cached or freshly signed ES256 token from makeJWT and builds
 * the request with buildRequest, because those read deviceToken_, useSandbox_ and cachedJWT_,
 * which the setters change under the same lock. The request is then handed to the HTTP client
 * outside the lock, and its outcome is only logged.
 */
#include "delivery/apns_sender.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "platform/crypto/es256.h"
#include "platform/files/file_info.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"

// Build-time defaults; the build normally defines all of them.
#ifndef DESKWAVE_APNS_KEY_ID
#define DESKWAVE_APNS_KEY_ID ""
#endif
#ifndef DESKWAVE_APNS_TEAM_ID
#define DESKWAVE_APNS_TEAM_ID ""
#endif
#ifndef DESKWAVE_APNS_TOPIC
#define DESKWAVE_APNS_TOPIC ""
#endif
#ifndef DESKWAVE_APNS_HOST_SANDBOX
#define DESKWAVE_APNS_HOST_SANDBOX "api.sandbox.push.apple.com"
#endif
#ifndef DESKWAVE_APNS_HOST_PRODUCTION
#define DESKWAVE_APNS_HOST_PRODUCTION "api.push.apple.com"
#endif

namespace deskwave {
namespace {

std::string fromEnvironment(const char* variable, const char* builtIn) {
  // An empty variable counts as unset, so the built-in value applies.
  if (const char* value = std::getenv(variable); value && *value) return value;
  return builtIn;
}

// Stored as a boolean (or, by the store's convention, an integer); anything
// else, or nothing, means the sandbox.
bool storedSandbox(const SettingsStore& settings) {
  const auto value = settings.value(APNsSender::kSandboxKey);
  if (!value) return true;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  // An integer 0 selects production, and any other integer selects the sandbox.
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
  return true;
}

// Device tokens are hexadecimal; anything else is percent-encoded so that a
// malformed registration cannot reshape the request path.
std::string urlPathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // The high four bits come first, then the low four: '/' (0x2F) becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// JSON text that never throws: malformed UTF-8 becomes U+FFFD.
std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

APNsConfig apnsConfigFromEnvironment(const Paths& paths) {
  // The values follow APNsConfig's field order, with the key path last.
  return APNsConfig{
      fromEnvironment("DESKWAVE_APNS_KEY_ID", DESKWAVE_APNS_KEY_ID),
      fromEnvironment("DESKWAVE_APNS_TEAM_ID", DESKWAVE_APNS_TEAM_ID),
      fromEnvironment("DESKWAVE_APNS_TOPIC", DESKWAVE_APNS_TOPIC),
      fromEnvironment("DESKWAVE_APNS_HOST_SANDBOX", DESKWAVE_APNS_HOST_SANDBOX),
      fromEnvironment("DESKWAVE_APNS_HOST_PRODUCTION", DESKWAVE_APNS_HOST_PRODUCTION),
      paths.dataHome() / "Deskwave" / "AuthKey.p8",
  };
}

// The stored token and sandbox choice are read once, here, so `settings` must not be null. A
// missing log is replaced by one that discards its text, so log_ is always callable.
APNsSender::APNsSender(APNsConfig config, std::shared_ptr<SettingsStore> settings, std::shared_ptr<HttpClient> http,
                       const Runtime& runtime, Log log)
    : keyID_(std::move(config.keyID)), teamID_(std::move(config.teamID)), topic_(std::move(config.topic)),
      keyPath_(std::move(config.keyPath)), deviceToken_(settings->getString(kDeviceTokenKey)),
      useSandbox_(storedSandbox(*settings)), sandboxHost_(std::move(config.sandboxHost)),
      productionHost_(std::move(config.productionHost)), settings_(std::move(settings)), http_(std::move(http)),
      background_(runtime.background), clock_(runtime.clock),
      log_(log ? std::move(log) : Log([](std::string_view) {})) {}

void APNsSender::setDeviceToken(const std::string& token, bool sandbox) {
  {
    // The in-memory state changes under the lock and is persisted after it. The cached JWT stays,
    // because it does not depend on the device token.
    std::lock_guard lock(mutex_);
    deviceToken_ = token;
    useSandbox_ = sandbox;
  }
  settings_->setString(kDeviceTokenKey, token);
  settings_->setBool(kSandboxKey, sandbox);
  // Only the first 8 graphemes of the token reach the log.
  log_("APNs: device token registered (" + graphemePrefix(token, 8) + "…, sandbox=" + (sandbox ? "true" : "false") +
       ")");
}

void APNsSender::clearDeviceToken() {
  bool had = false;
  {
    // The sandbox choice is left as it was, both here and in the store.
    std::lock_guard lock(mutex_);
    had = deviceToken_.has_value();
    deviceToken_.reset();
  }
  settings_->remove(kDeviceTokenKey);
  settings_->flush();
  if (had) log_("APNs: device token dropped (another account signed in)");
}

void APNsSender::send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind) {
  std::optional<HttpRequest> request;
  {
    std::lock_guard lock(mutex_);
    // With no device token there is nothing to address, so it returns without logging.
    if (!deviceToken_) return;
    if (auto jwt = makeJWT()) request = buildRequest(*jwt, title, body, alwaysAlert);
  }
  // The request is absent only when makeJWT gave no token, because buildRequest itself cannot
  // fail.
  if (!request) {
    log_("APNs: ❌ JWT failed (is AuthKey.p8 present?)");
    return;
  }
  // The completion needs nothing of the sender, so it may outlive it.
  http_->send(std::move(*request), background_, [log = log_](HttpResult result) {
    if (!result.response) {
      log("APNs: send error " + result.error);
    } else if (result.response->status == 200) {
      log("APNs: ✅ push delivered");
    } else {
      const auto& text = result.response->body;
      log("APNs: push status " + std::to_string(result.response->status) + " " +
          (isValidUtf8(text) ? text : std::string()));
    }
  });
}

std::optional<std::string> APNsSender::makeJWT() {
  const auto now = clock_->sinceBoot();
  const auto wallNow = clock_->now();
  // The token is reused only while both clocks put its age under 3000 s. If the wall clock is set
  // back, the boot clock still ends the token after 3000 s of real time.
  if (cachedJWT_ && now - cachedJWT_->at < kTokenLifetime && wallNow - cachedJWT_->issuedAt < kTokenLifetime)
    return cachedJWT_->token;

  // Read afresh for every new token, so a replaced key file takes effect.
  const auto pem = readWholeFile(keyPath_);
  if (!pem || !isValidUtf8(*pem)) return std::nullopt;
  const auto key = Es256PrivateKey::fromPem(*pem);
  if (!key) return std::nullopt;

  // "iat" is whole seconds since the epoch, truncated.
  const auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
  const std::string header = base64UrlEncode(jsonText({{"alg", "ES256"}, {"kid", keyID_}}));
  const std::string claims = base64UrlEncode(jsonText({{"iss", teamID_}, {"iat", issuedAt}}));
  // The token is "header.claims.signature", each part base64url-encoded.
  const std::string signingInput = header + "." + claims;
  const auto signature = key->sign(signingInput);
  if (!signature) return std::nullopt;
  std::string token = signingInput + "." + base64UrlEncode(Bytes(signature->begin(), signature->end()));
  // Both clocks are recorded so the next call can test the token's age against each.
  cachedJWT_ = CachedToken{token, now, wallNow};
  return token;
}

HttpRequest APNsSender::buildRequest(const std::string& jwt, const std::string& title, const std::string& body,
                                     bool alwaysAlert) const {
  HttpRequest request;
  request.method = "POST";
  request.url =
      "https://" + (useSandbox_ ? sandboxHost_ : productionHost_) + "/3/device/" + urlPathSegment(*deviceToken_);
  request.headers = {
      {"authorization", "bearer " + jwt},
      {"apns-topic", topic_},
      {"apns-push-type", "alert"},
      {"apns-priority", "10"},
  };
  // The body is cut to 180 graphemes but the title is not; "dw-always" travels beside "aps".
  const nlohmann::json payload = {
      {"aps",
       {{"alert", {{"title", title}, {"body", graphemePrefix(body, kMaxBodyCharacters)}}}, {"sound", "default"}}},
      {"dw-always", alwaysAlert},
  };
  request.body = jsonText(payload);
  request.timeout = kRequestTimeout;
  // The APNs provider API accepts only HTTP/2.
  request.http2Only = true;
  return request;
}

}  // namespace deskwave
