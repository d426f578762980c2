#include "local/phone_access.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace deskwave {
namespace {

LocalResponse refuse(const std::string& status, const std::string& message) {
  return {status, nlohmann::json{{"error", message}}.dump()};
}

// True for a dotted IPv4 address in 127.0.0.0/8.
bool isLoopbackV4(std::string_view text) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    unsigned octet = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, octet);
    if (error != std::errc() || stop == text.data() || octet > 255 || stop - text.data() > 3) return false;
    if (parts++ == 0) first = octet;
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    if (text.empty()) break;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool isLoopbackPeer(std::string_view peer) {
  if (peer == "::1" || isLoopbackV4(peer)) return true;
  constexpr std::string_view kMapped = "::ffff:";
  return peer.size() > kMapped.size() && peer.substr(0, kMapped.size()) == kMapped &&
         isLoopbackV4(peer.substr(kMapped.size()));
}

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
  if (mode == PhoneAccess::any || isLoopbackPeer(request.peer)) return std::nullopt;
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
