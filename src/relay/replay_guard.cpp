#include "relay/replay_guard.h"

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"

namespace deskwave {
namespace {

using Json = nlohmann::json;

// Names the key in the settings without revealing it.
std::string tagOf(const SymmetricKey& key) {
  return sha256Hex(std::string(key.begin(), key.end()) + ":Deskwave-replay-v1").substr(0, 16);
}

}  // namespace

ReplayGuard::ReplayGuard(std::shared_ptr<SettingsStore> settings, std::size_t capacity)
    : settings_(std::move(settings)), capacity_(capacity) {}

void ReplayGuard::useKey(const SymmetricKey& key) {
  const auto tag = tagOf(key);
  if (tag == keyTag_) return;
  keyTag_ = tag;
  order_.clear();
  seen_.clear();
  const auto stored = Json::parse(settings_->getString(kSettingsKey).value_or(""), nullptr, false);
  if (stored.is_object() && stored.value("key", "") == tag && stored.contains("nonces") &&
      stored["nonces"].is_array()) {
    for (const auto& nonce : stored["nonces"])
      if (nonce.is_string() && seen_.insert(nonce.get<std::string>()).second)
        order_.push_back(nonce.get<std::string>());
    while (order_.size() > capacity_) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return;
  }
  // Another key's nonces mean nothing under this one.
  if (settings_->contains(kSettingsKey)) save();
}

bool ReplayGuard::firstSeen(std::string_view nonce) {
  std::string n(nonce);
  if (seen_.count(n)) return false;
  seen_.insert(n);
  order_.push_back(std::move(n));
  while (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  save();
  return true;
}

void ReplayGuard::save() {
  settings_->setString(kSettingsKey, Json{{"key", keyTag_}, {"nonces", order_}}.dump());
  settings_->flush();
}

}  // namespace deskwave
