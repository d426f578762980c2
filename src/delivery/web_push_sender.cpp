/*
 * Sends Web Push notifications to browser subscriptions. Subscriptions are read from the settings
 * at construction, changed by subscribe, remove and clearDeviceToken, and written back by persist,
 * where version_ lets a write that raced a later change be repeated. send copies the endpoints,
 * gets the VAPID key (loaded from the secret store or made once while other callers wait), fits
 * the payload to the plaintext limit, and posts one encrypted request per endpoint. finished
 * handles each answer, dropping subscriptions the service reports gone and logging only the first
 * failure of a stretch.
 */
#include "delivery/web_push_sender.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/text/base64.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

bool validSubject(std::string_view subject) {
  return (subject.starts_with("mailto:") && subject.size() > 7) ||
         (subject.starts_with("https://") && subject.size() > 8);
}

// JSON text that never throws: malformed UTF-8 becomes U+FFFD.
std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string payloadJson(std::string_view title, std::string_view body, std::string_view kind) {
  // The title goes in twice, also as "target", so its length counts twice when payloadFor fits the
  // payload to the limit.
  return jsonText({{"title", title}, {"body", body}, {"target", title}, {"kind", kind}});
}

// The largest n in [0, limit] for which fits(n) holds, given fits(0) holds
// and fits is monotonic (false from some n on).
template <typename Fits>
std::size_t largestFitting(std::size_t limit, Fits fits) {
  // Binary search that keeps fits(low) true; rounding middle up makes low = middle always move
  // forward. Example: limit 10 with fits true up to 6: middle 5 fits (low 5), 8 fails (high 7), 6
  // fits (low 6), 7 fails (high 6), giving 6.
  std::size_t low = 0, high = limit;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (fits(middle)) low = middle;
    else high = middle - 1;
  }
  return low;
}

// The string under `key` of a stored object; empty when it is missing or not a string.
std::string stringField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A subscription read back from the settings or handed in by a browser, with
// its decoded keys; nullopt when any part is malformed.
std::optional<WebPushSubscriptionKeys> checkedKeys(const WebPushSender::Subscription& subscription) {
  // An endpoint for which pushEndpointOrigin yields nothing is refused before its keys are
  // decoded.
  if (!pushEndpointOrigin(subscription.endpoint)) return std::nullopt;
  return WebPushSubscriptionKeys::fromBase64Url(subscription.p256dh, subscription.auth);
}

// What a failed push is logged with: its status and the start of the push
// service's answer, or the transport error.
std::string failureText(const HttpResult& result) {
  // No response means the transport failed. A body is appended only when it is valid UTF-8, cut by
  // graphemePrefix to 200.
  if (!result.response) return "send error " + result.error;
  std::string text = "status " + std::to_string(result.response->status);
  const auto& body = result.response->body;
  if (!body.empty() && isValidUtf8(body)) text += " " + graphemePrefix(body, 200);
  return text;
}

}  // namespace

std::shared_ptr<WebPushSender> WebPushSender::create(std::shared_ptr<SettingsStore> settings,
                                                     std::shared_ptr<SecretStore> secrets,
                                                     std::shared_ptr<HttpClient> http, const Runtime& runtime,
                                                     std::string defaultSubject, Log log) {
  // Ownership by a shared_ptr is what lets send take weak_from_this for its request callbacks.
  return std::shared_ptr<WebPushSender>(new WebPushSender(std::move(settings), std::move(secrets), std::move(http),
                                                          runtime, std::move(defaultSubject), std::move(log)));
}

WebPushSender::WebPushSender(std::shared_ptr<SettingsStore> settings, std::shared_ptr<SecretStore> secrets,
                             std::shared_ptr<HttpClient> http, const Runtime& runtime, std::string defaultSubject,
                             Log log)
    : settings_(std::move(settings)), secrets_(std::move(secrets)), http_(std::move(http)),
      background_(runtime.background), clock_(runtime.clock), defaultSubject_(std::move(defaultSubject)),
      log_(log ? std::move(log) : Log([](std::string_view) {})) {
  // Stored entries that are not objects or fail checkedKeys are skipped one by one; an unparsable
  // or non-array value leaves the list empty.
  const auto stored = settings_->getString(kSubscriptionsKey);
  if (!stored) return;
  const auto list = nlohmann::json::parse(*stored, nullptr, false);
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    Subscription subscription{stringField(item, "endpoint"), stringField(item, "p256dh"), stringField(item, "auth")};
    if (auto keys = checkedKeys(subscription)) entries_.push_back({std::move(subscription), std::move(*keys)});
  }
  // Only the newest kMaxSubscriptions are kept, erased from the front, matching subscribe, which
  // appends at the back.
  if (entries_.size() > kMaxSubscriptions)
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxSubscriptions));
}

void WebPushSender::logLines(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) log_(line);
}

bool WebPushSender::subscribe(const std::string& endpoint, const std::string& p256dh, const std::string& auth) {
  Subscription subscription{endpoint, p256dh, auth};
  if (!pushEndpointOrigin(endpoint)) {
    log_("WebPush: ❌ subscription refused: the endpoint is not an https:// URL");
    return false;
  }
  auto keys = checkedKeys(subscription);
  if (!keys) {
    log_("WebPush: ❌ subscription refused: malformed keys");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Subscribing again with the same endpoint replaces the old entry and moves it to the back as
    // the newest; since the list was within the cap, at most one entry then needs dropping.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.subscription.endpoint == endpoint; });
    entries_.push_back({std::move(subscription), std::move(*keys)});
    if (entries_.size() > kMaxSubscriptions) entries_.erase(entries_.begin());
    // version_ changes under the lock so that persist can tell whether the list changed while it
    // was writing.
    ++version_;
  }
  persist();
  log_("WebPush: subscription registered (" + *pushEndpointOrigin(endpoint) + ")");
  return true;
}

bool WebPushSender::remove(const std::string& endpoint) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    removed = std::erase_if(entries_, [&](const Entry& entry) { return entry.subscription.endpoint == endpoint; });
    if (removed) ++version_;
  }
  if (removed) persist();
  return removed > 0;
}

void WebPushSender::unsubscribe(const std::string& endpoint) {
  if (remove(endpoint)) log_("WebPush: subscription removed (" + pushEndpointOrigin(endpoint).value_or("?") + ")");
}

std::vector<WebPushSender::Subscription> WebPushSender::subscriptions() const {
  std::lock_guard lock(mutex_);
  std::vector<Subscription> out;
  for (const auto& entry : entries_) out.push_back(entry.subscription);
  return out;
}

// The text is built under the lock but written outside it, so another thread may change the list
// in between; if version_ moved meanwhile, the loop writes again, so the last write always holds
// the newest list. An empty list removes the key rather than storing an empty array.
void WebPushSender::persist() {
  for (;;) {
    std::uint64_t version = 0;
    std::optional<std::string> text;
    {
      std::lock_guard lock(mutex_);
      version = version_;
      if (!entries_.empty()) {
        auto list = nlohmann::json::array();
        for (const auto& entry : entries_)
          list.push_back({{"endpoint", entry.subscription.endpoint},
                          {"p256dh", entry.subscription.p256dh},
                          {"auth", entry.subscription.auth}});
        text = jsonText(list);
      }
    }
    if (text) settings_->setString(kSubscriptionsKey, std::move(*text));
    else settings_->remove(kSubscriptionsKey);
    std::lock_guard lock(mutex_);
    if (version_ == version) return;
  }
}

std::string WebPushSender::vapidPublicKey() {
  const auto key = vapidKey();
  return key ? base64UrlEncode(key->publicKey()) : std::string();
}

std::optional<P256KeyPair> WebPushSender::vapidKey() {
  {
    std::unique_lock lock(mutex_);
    // Only one thread loads or makes the key at a time; others wait here and then reuse the key it
    // found. After a failure vapidKey_ stays empty, so the next caller tries again.
    vapidKeyLoaded_.wait(lock, [&] { return !vapidKeyLoading_; });
    if (vapidKey_) return vapidKey_;
    vapidKeyLoading_ = true;
  }
  std::vector<std::string> lines;
  auto key = loadOrMakeVapidKey(lines);
  {
    std::lock_guard lock(mutex_);
    vapidKey_ = key;
    vapidKeyLoading_ = false;
    // The failure line is added only once, since std::exchange sets the flag while reading it.
    if (!key && !std::exchange(vapidKeyFailureLogged_, true))
      lines.emplace_back("WebPush: ❌ no VAPID key could be made; nothing is pushed to browsers");
  }
  // Notified after the lock is released; each waiter rechecks vapidKeyLoading_ under the lock.
  vapidKeyLoaded_.notify_all();
  logLines(lines);
  return key;
}

std::optional<P256KeyPair> WebPushSender::loadOrMakeVapidKey(std::vector<std::string>& lines) {
  // Without a secret store a new key is made on every call that reaches here, and it is reported
  // as not stored.
  const auto stored = secrets_ ? secrets_->get(kVapidSecretKey) : std::nullopt;
  if (stored) {
    // A value that fails to decode or is not a usable private key is replaced by a new key, so
    // browsers must subscribe again, as the logged line says.
    if (const auto scalar = base64UrlDecode(*stored)) {
      if (auto key = P256KeyPair::fromPrivateKey(*scalar)) return key;
    }
    lines.emplace_back("WebPush: the stored VAPID key is unusable; a new one is made (browsers subscribe again)");
  }
  auto key = P256KeyPair::generate();
  if (!key) return std::nullopt;
  const auto encoded = base64UrlEncode(key->privateKey());
  if (secrets_) secrets_->set(encoded, kVapidSecretKey);
  // The store logs its own failures without reporting them: read it back.
  if (!secrets_ || secrets_->get(kVapidSecretKey) != encoded)
    lines.emplace_back(
        "WebPush: ❌ the VAPID key could not be stored; it holds for this run only (browsers subscribe again after a "
        "restart)");
  else lines.emplace_back("WebPush: new VAPID key made and stored");
  return key;
}

std::string WebPushSender::subject() const {
  const auto configured = settings_->getString(kSubjectKey);
  if (configured && validSubject(*configured)) return *configured;
  return defaultSubject_;
}

// Browser subscriptions carry no device token, so the token call of the PushSender interface is
// ignored here.
void WebPushSender::setDeviceToken(const std::string&, bool) {}

// Clears, persists and flushes even when the list is already empty, so the stored key is removed
// either way; only the log line depends on whether anything was dropped.
void WebPushSender::clearDeviceToken() {
  bool had = false;
  {
    std::lock_guard lock(mutex_);
    had = !entries_.empty();
    entries_.clear();
    ++version_;
  }
  persist();
  settings_->flush();
  if (had) log_("WebPush: every browser subscription dropped (another account signed in)");
}

std::string WebPushSender::payloadFor(const std::string& title, const std::string& body, PushKind pushKind) {
  const std::string_view kind = pushKind == PushKind::permission ? "permission"
                                : pushKind == PushKind::question ? "question"
                                                                 : "reply";
  // When the whole payload fits it goes unchanged. Otherwise the title is cut only if it fails
  // even with an empty body, then the body is cut to the longest prefix that fits beside the
  // title.
  if (auto whole = payloadJson(title, body, kind); whole.size() <= kWebPushMaxPlaintext) return whole;
  // A title too long for any body (never a real tab name) is cut first.
  std::string shortTitle = title;
  if (payloadJson(title, "", kind).size() > kWebPushMaxPlaintext) {
    // largestFitting needs fits(0): an empty title with an empty body fits here, and in the body
    // search below shortTitle with an empty body fits, because it either already fit or was just
    // cut to fit.
    const auto characters = largestFitting(kWebPushMaxPlaintext, [&](std::size_t n) {
      return payloadJson(graphemePrefix(title, n), "", kind).size() <= kWebPushMaxPlaintext;
    });
    shortTitle = graphemePrefix(title, characters);
  }
  // Every character takes at least one byte, so no more than the limit fit.
  const auto characters = largestFitting(kWebPushMaxPlaintext, [&](std::size_t n) {
    return payloadJson(shortTitle, graphemePrefix(body, n), kind).size() <= kWebPushMaxPlaintext;
  });
  return payloadJson(shortTitle, graphemePrefix(body, characters), kind);
}

void WebPushSender::send(const std::string& title, const std::string& body, bool, PushKind kind) {
  std::vector<std::pair<std::string, WebPushSubscriptionKeys>> targets;
  {
    std::lock_guard lock(mutex_);
    // Endpoints and keys are copied under the lock, so requests are built without holding it and
    // later subscription changes do not affect this send.
    for (const auto& entry : entries_) targets.emplace_back(entry.subscription.endpoint, entry.keys);
  }
  if (targets.empty()) return;
  // The key is fetched only when there is someone to push to, so the secret store is untouched
  // otherwise.
  const auto key = vapidKey();
  if (!key) return;
  const auto payload = payloadFor(title, body, kind);
  const auto contact = subject();
  // One timestamp serves every authorization made in this send.
  const auto now = clock_->now();
  for (const auto& [endpoint, keys] : targets) {
    const auto origin = pushEndpointOrigin(endpoint);
    // A missing origin makes authorization nullopt and the endpoint is skipped, so past this check
    // origin is always set, which the capture of *origin below relies on.
    const auto authorization = origin ? vapidAuthorization(*key, *origin, contact, now) : std::nullopt;
    auto encrypted = webPushEncrypt(keys, payload);
    if (!authorization || !encrypted) {
      log_("WebPush: ❌ the push for " + origin.value_or("?") + " could not be made (is the contact \"" + contact +
           "\" a mailto: or https: address?)");
      continue;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {
        {"TTL", std::to_string(kTimeToLive)},
        {"Content-Encoding", "aes128gcm"},
        {"Content-Type", "application/octet-stream"},
        {"Urgency", "high"},
        {"Authorization", *authorization},
    };
    request.body = std::string(encrypted->begin(), encrypted->end());
    request.timeout = kRequestTimeout;
    // The callback holds only a weak pointer, so an answer arriving after the sender is destroyed
    // is ignored.
    http_->send(std::move(request), background_,
                [weak = weak_from_this(), endpoint = endpoint, origin = *origin](HttpResult result) {
                  if (auto self = weak.lock()) self->finished(endpoint, origin, result);
                });
  }
}

void WebPushSender::finished(const std::string& endpoint, const std::string& origin, const HttpResult& result) {
  // A missing response counts as status 0, which is neither gone nor delivered.
  const int status = result.response ? result.response->status : 0;
  // 404 and 410 mean the subscription no longer exists at the push service, so it is removed
  // rather than marked failing.
  if (status == 404 || status == 410) {
    if (remove(endpoint))
      log_("WebPush: subscription gone at " + origin + " (status " + std::to_string(status) + "), removed");
    return;
  }
  const bool delivered = status >= 200 && status < 300;
  bool firstFailure = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.subscription.endpoint != endpoint) continue;
      // firstFailure is true only when an entry goes from working to failing, and a delivery
      // clears failing again; if the endpoint was removed meanwhile no entry matches and a failure
      // goes unlogged.
      firstFailure = !delivered && !entry.failing;
      entry.failing = !delivered;
    }
  }
  if (delivered) {
    log_("WebPush: ✅ push delivered (" + origin + ")");
  } else if (firstFailure) {
    // Logged once until a push to this subscription goes through again.
    log_("WebPush: push to " + origin + " failed: " + failureText(result));
  }
}

}  // namespace deskwave
