#pragma once

// Which secret this computer pairs with, and the link that opens the phone's
// web app paired with it: one choice for the command line and the windows.

#include <optional>
#include <string>

#include "platform/store/settings_store.h"

namespace deskwave {

// The secret the bridge pairs with when it next starts the relay link: the
// signed-in account (which it records for pairing, in lower case), else the
// account recorded before, else the PIN.
struct PairingSecret {
  std::string value;
  bool isPin = false;
};
std::optional<PairingSecret> bridgePairingSecret(const SettingsStore& settings);

// The link that opens the phone's web app paired with this computer, or why
// there is none.
struct PhoneAppLink {
  enum class Problem {
    none,
    nothingToPairWith,  // nobody ever signed in and no PIN is set
    weakPin,            // the PIN is too weak: the bridge keeps the relay link off
    badRelayAddress,    // the relay address is not a ws://, wss://, http:// or https:// URL
  };
  Problem problem = Problem::none;
  std::string link;      // when there is no problem
  std::string weakness;  // for a weak PIN: why it is too weak
};
PhoneAppLink phoneAppLink(const SettingsStore& settings, const std::string& relayURL);

}  // namespace deskwave
