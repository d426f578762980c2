#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/network_interfaces.h"

namespace deskwave {

class AppController;

// Whether a prompt could reach one of the chosen AI tools now.
struct ToolReachability {
  std::string name;
  bool ok = false;
  std::string text;

  bool operator==(const ToolReachability&) const = default;
};

// What the running bridge tells `deskwave status` about itself: only facts
// it has observed, never what the settings would make it expect.
struct InstanceStatus {
  enum class Relay { off, connecting, connected };

  long long pid = 0;
  bool started = false;                     // false: waiting for set-up (sign-in, tools)
  std::optional<int> localPort;             // the local link's port while it listens
  std::vector<std::string> localAddresses;  // where a phone on the network reaches it
  Relay relay = Relay::off;
  std::optional<double> localContactAgo;  // seconds since a phone last reached the local link
  bool relayPeerPresent = false;          // a phone is in the relay room now
  std::optional<double> relayPeerAgo;     // seconds since a phone was last in the relay room
  bool paused = false;
  std::vector<ToolReachability> tools;

  bool operator==(const InstanceStatus&) const = default;
};

// Takes the snapshot on the main thread. `interfaces` is this computer's
// address list (nullopt when it could not be read).
InstanceStatus collectInstanceStatus(AppController& controller, long long pid,
                                     const std::optional<std::vector<InterfaceAddress>>& interfaces);

// Its form on the control channel, and back; nullopt for anything that is not one.
nlohmann::json instanceStatusJson(const InstanceStatus& status);
std::optional<InstanceStatus> parseInstanceStatus(const nlohmann::json& json);

// The lines `deskwave status` prints for it, after "Bridge: running".
std::vector<std::string> instanceStatusLines(const InstanceStatus& status);

}  // namespace deskwave
