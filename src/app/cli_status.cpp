// `deskwave pair` and `deskwave status`.

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "account/auth_state.h"
#include "app/cli_commands.h"
#include "app/instance_status.h"
#include "app/onboarding_state.h"
#include "app/phone_app_link.h"
#include "app/settings_keys.h"
#include "platform/net/unix_socket_client.h"
#include "platform/qrcode/qr_code.h"
#include "platform/text/text.h"
#include "relay/pairing_manager.h"
#include "relay/websocket_relay_client.h"

namespace deskwave::cli {
namespace {

// How long `deskwave status` waits for the running bridge's answer.
constexpr std::chrono::milliseconds kStatusTimeout{2000};

// Why `pin` cannot be a pairing PIN, or empty when it can. The relay room and
// key are derived from its bytes exactly as stored, so a blank typed around it
// by accident would silently pair with a different room than the phone's.
std::string pinProblem(const std::string& pin) {
  if (pin.empty()) return "the PIN cannot be empty";
  if (!isValidUtf8(pin)) return "the PIN is not valid UTF-8 text";
  if (trimWhitespace(pin) != pin) return "the PIN cannot start or end with a blank";
  for (unsigned char c : pin)
    if (c < 0x20 || c == 0x7f) return "the PIN cannot hold control characters";
  return {};
}

// How the bridge pairs with the relay: the account when one has been recorded
// (it wins over a PIN), else the PIN. Never the secret itself.
std::string pairingText(const SettingsStore& settings) {
  if (settings.contains(keys::relayAccount) || settings.contains(AuthState::subKey)) return "account";
  if (auto pin = settings.getString(keys::relayPin)) {
    if (auto weakness = PairingManager::pinWeakness(*pin); !weakness.empty())
      return "PIN, too weak (" + weakness +
             "): the relay link stays off until `deskwave pair --pin` sets a stronger one";
    return "PIN";
  }
  return "none (sign in, or set a PIN with `deskwave pair --pin PIN`)";
}

}  // namespace

int pairQr() {
  const auto settings = openProgramSettings(Paths::fromEnvironment());
  const auto relay = configuredRelayURL();
  const auto link = phoneAppLink(*settings, relay);
  switch (link.problem) {
    case PhoneAppLink::Problem::none:
      break;
    case PhoneAppLink::Problem::nothingToPairWith:
      fail(kFailed,
           "nothing to pair with yet: sign in first with `deskwave login` (or set a PIN with `deskwave pair "
           "--pin PIN`)");
    case PhoneAppLink::Problem::weakPin:
      fail(kFailed, "the pairing PIN is too weak (" + link.weakness +
                        "), so the relay link stays off: set a stronger one with `deskwave pair --pin`");
    case PhoneAppLink::Problem::badRelayAddress:
      fail(kFailed, "the relay address \"" + relay + "\" is not a ws:// or wss:// URL");
  }
  const auto code = encodeQrCode(link.link);
  if (!code) fail(kFailed, "the pairing link is too long for a QR code");
  std::cout << renderQrCodeForTerminal(*code);
  say("Scan the code with the phone, or open this link on it:");
  say(link.link);
  say("The link holds the pairing secret: share it with no one else.");
  return kDone;
}

int pair(const std::string& pin) {
  if (auto problem = pinProblem(pin); !problem.empty()) fail(kBadInput, problem);
  if (auto weakness = PairingManager::pinWeakness(pin); !weakness.empty())
    fail(kBadInput, "the PIN is too weak: " + weakness + ". A generated one: `deskwave pair --pin " +
                        PairingManager::generatePin() + "`");
  const auto settings = openProgramSettings(Paths::fromEnvironment());
  settings->setString(keys::relayPin, pin);
  settings->flush();
  say("Pairing PIN saved");
  if (pairingText(*settings) == "account")
    say("This computer pairs through its account; the PIN is used only where no account was ever signed in");
  return kDone;
}

int status() {
  const auto paths = Paths::fromEnvironment();
  // The running bridge is asked first: what it says is what is true now.
  const auto asked = askUnixSocket(paths.controlSocket(), R"({"request":"status"})", kStatusTimeout);
  std::optional<InstanceStatus> live;
  if (asked.outcome == UnixSocketAnswer::Outcome::answered)
    live = parseInstanceStatus(nlohmann::json::parse(asked.line, nullptr, false));
  if (live) {
    say("Bridge:      running (process " + std::to_string(live->pid) + ")");
    for (const auto& line : instanceStatusLines(*live)) say(line);
  } else if (asked.outcome == UnixSocketAnswer::Outcome::nobody) {
    say("Bridge:      not running (start it with `deskwave` or `deskwave --headless`)");
  } else {
    const auto why = asked.outcome == UnixSocketAnswer::Outcome::answered ? "an answer it could not read" : asked.error;
    say("Bridge:      not answering (" + why + " at " + paths.controlSocket().string() + ")");
  }

  const auto settings = openProgramSettings(paths);
  const OnboardingState onboarding(settings);
  std::string tools;
  for (const auto& tool : onboarding.selectedTools.get()) tools += (tools.empty() ? "" : ", ") + tool;

  say("Signed in:   " + settings->getString(AuthState::userKey).value_or("no"));
  if (auto pending = settings->getString(AuthState::pEmailKey))
    say("Sign-up:     waiting for the code mailed to " + *pending + " (`deskwave signup` resumes it)");
  say(std::string("Onboarding:  ") + (onboarding.done.get() ? "done" : "not done"));
  say("AI tools:    " + (tools.empty() ? std::string("none") : tools));
  say("Relay:       " + configuredRelayURL());
  say("Pairing:     " + pairingText(*settings));
  // Without a bridge that answered, nothing listens for the phone.
  if (!live) say("Local link:  not listening");
  return kDone;
}

}  // namespace deskwave::cli
