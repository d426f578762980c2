#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/push_sender.h"
#include "platform/crypto/p256_key.h"
#include "platform/crypto/web_push.h"
#include "platform/net/http_client.h"
#include "platform/runtime/runtime.h"
#include "platform/secrets/secret_store.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// Sends notifications to browsers (the phone's web app) through their push
// services: one encrypted message per subscription, signed for the push
// service with this desktop's VAPID key. Fire and forget: outcomes are only
// logged, and a subscription its push service says is gone (404, 410) is
// dropped. Safe from any thread; completions run on the background executor.
class WebPushSender final : public PushSender, public std::enable_shared_from_this<WebPushSender> {
 public:
  using Log = std::function<void(std::string_view)>;

  // JSON list of {"endpoint","p256dh","auth"}, oldest first.
  static constexpr const char* kSubscriptionsKey = "deskwave.webpush.subscriptions";  // string
  // The contact named in every VAPID token ("mailto:..." or "https://...").
  static constexpr const char* kSubjectKey = "deskwave.webpush.subject";  // string
  // The VAPID private key (the P-256 scalar in base64url), in the secret store.
  static constexpr const char* kVapidSecretKey = "deskwave.webpush.vapidKey";
  static constexpr std::size_t kMaxSubscriptions = 16;
  static constexpr int kTimeToLive = 86400;  // seconds a push service keeps an undelivered message
  static constexpr Seconds kRequestTimeout{60};

  struct Subscription {
    std::string endpoint;
    std::string p256dh;  // base64url, as the browser gives it
    std::string auth;    // base64url
  };

  // `defaultSubject` is the contact used while the setting names none (or a
  // malformed one).
  static std::shared_ptr<WebPushSender> create(std::shared_ptr<SettingsStore> settings,
                                               std::shared_ptr<SecretStore> secrets, std::shared_ptr<HttpClient> http,
                                               const Runtime& runtime, std::string defaultSubject, Log log);

  // Registers a browser's subscription (newest kept, at most 16; the same
  // endpoint again replaces the old entry). False, with a log line, when the
  // endpoint is not an https:// URL or the keys are malformed.
  bool subscribe(const std::string& endpoint, const std::string& p256dh, const std::string& auth);
  void unsubscribe(const std::string& endpoint);
  std::vector<Subscription> subscriptions() const;

  // The VAPID public key (uncompressed P-256 point, base64url without
  // padding) browsers subscribe with; made and stored on first use. Empty only
  // when no key can be made at all.
  std::string vapidPublicKey();

  // Browsers register through `subscribe`; the APNs token means nothing here.
  void setDeviceToken(const std::string& token, bool sandbox) override;
  // Another account signed in: every subscription is dropped.
  void clearDeviceToken() override;
  using PushSender::send;
  void send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind kind) override;

  // The JSON a push carries, {"title","body","target","kind"}, with the body
  // cut at a character boundary so that it fits one push message.
  static std::string payloadFor(const std::string& title, const std::string& body, PushKind kind);

 private:
  WebPushSender(std::shared_ptr<SettingsStore> settings, std::shared_ptr<SecretStore> secrets,
                std::shared_ptr<HttpClient> http, const Runtime& runtime, std::string defaultSubject, Log log);

  struct Entry {
    Subscription subscription;
    WebPushSubscriptionKeys keys;
    bool failing = false;  // the last push failed (and was logged)
  };

  // The key pair, loaded from the secret store or made (and stored) on first
  // use; nullopt only when none can be made.
  std::optional<P256KeyPair> vapidKey();
  // The key from the secret store, else a new one stored there; the log lines
  // to write go to `lines`. Runs without mutex_.
  std::optional<P256KeyPair> loadOrMakeVapidKey(std::vector<std::string>& lines);
  // Writes the current list to the settings, again until no newer change has
  // come in meanwhile, so the last change is the one kept.
  void persist();
  // Drops the subscription of `endpoint` and stores the list; false when there was none.
  bool remove(const std::string& endpoint);
  std::string subject() const;
  void finished(const std::string& endpoint, const std::string& origin, const HttpResult& result);
  void logLines(const std::vector<std::string>& lines) const;

  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Executor> background_;
  std::shared_ptr<Clock> clock_;
  const std::string defaultSubject_;
  Log log_;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::uint64_t version_ = 0;   // counts changes to entries_
  std::optional<P256KeyPair> vapidKey_;
  bool vapidKeyLoading_ = false;  // one caller is loading or making it
  std::condition_variable vapidKeyLoaded_;
  bool vapidKeyFailureLogged_ = false;
};

}  // namespace deskwave
