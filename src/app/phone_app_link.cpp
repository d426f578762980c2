#include "app/phone_app_link.h"

#include "account/auth_state.h"
#include "app/settings_keys.h"
#include "platform/text/text.h"
#include "relay/app_link.h"
#include "relay/pairing_manager.h"

namespace deskwave {

std::optional<PairingSecret> bridgePairingSecret(const SettingsStore& settings) {
  if (auto sub = settings.getString(AuthState::subKey)) return PairingSecret{lowercased(*sub)};
  if (auto account = settings.getString(keys::relayAccount)) return PairingSecret{*account};
  if (auto pin = settings.getString(keys::relayPin)) return PairingSecret{*pin, true};
  return std::nullopt;
}

PhoneAppLink phoneAppLink(const SettingsStore& settings, const std::string& relayURL) {
  PhoneAppLink result;
  const auto secret = bridgePairingSecret(settings);
  if (!secret) {
    result.problem = PhoneAppLink::Problem::nothingToPairWith;
    return result;
  }
  if (secret->isPin) {
    result.weakness = PairingManager::pinWeakness(secret->value);
    if (!result.weakness.empty()) {
      result.problem = PhoneAppLink::Problem::weakPin;
      return result;
    }
  }
  if (auto link = appLinkFor(relayURL, secret->value)) result.link = std::move(*link);
  else result.problem = PhoneAppLink::Problem::badRelayAddress;
  return result;
}

}  // namespace deskwave
