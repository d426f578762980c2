#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/store/settings_store.h"
#include "relay/pairing_manager.h"

namespace deskwave {

// Remembers the nonces of the messages opened under the current payload key,
// so that a sealed message captured on the way and sent into the room again is
// recognised. Keeps the newest `capacity` nonces, in the settings store (so a
// restart does not forget them), and forgets them all when the key changes.
// Main thread only.
class ReplayGuard {
 public:
  static constexpr const char* kSettingsKey = "deskwave.relay.seenNonces";
  static constexpr std::size_t kCapacity = 2048;

  explicit ReplayGuard(std::shared_ptr<SettingsStore> settings, std::size_t capacity = kCapacity);

  // Guards messages sealed under `key` from now on: what was remembered for the
  // same key stays, anything remembered for another is forgotten.
  void useKey(const SymmetricKey& key);
  // True the first time `nonce` is offered under the current key (and remembers
  // it); false for a repeat.
  bool firstSeen(std::string_view nonce);

 private:
  void save();

  std::shared_ptr<SettingsStore> settings_;
  std::size_t capacity_;
  std::string keyTag_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> seen_;
};

}  // namespace deskwave
