#include "local/phone_access.h"

#include <nlohmann/json.hpp>

#include "platform/net/network_interfaces.h"

namespace deskwave {
namespace {

LocalResponse refuse(const std::string& status, const std::string& message) {
  return {status, nlohmann::json{{"error", message}}.dump()};
}

}  // namespace

void PhoneAccessGate::set(PhoneAccess mode, std::optional<LocalSigningKey> key) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  key_ = key;
}

PhoneAccess PhoneAccessGate::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::optional<LocalResponse> PhoneAccessGate::refusal(const LocalRequest& request, WallTime now) {
  PhoneAccess mode;
  std::optional<LocalSigningKey> key;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    key = key_;
  }
  if (mode == PhoneAccess::any || isLoopbackAddress(request.peer)) return std::nullopt;
  if (mode == PhoneAccess::off) {
    return refuse("403 Forbidden", "the local link answers only this computer (Phones on this network: off)");
  }
  if (!key) return refuse("401 Unauthorized", "this computer has no pairing secret yet: sign in or set a PIN");
  const auto verdict = verifier_.verify(*key, request, now);
  if (verdict == SignatureVerdict::valid) return std::nullopt;
  if (verdict == SignatureVerdict::busy) return refuse("429 Too Many Requests", verdictMessage(verdict));
  return refuse("401 Unauthorized", verdictMessage(verdict));
}

}  // namespace deskwave
