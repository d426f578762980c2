#include "relay/app_link.h"

#include "platform/net/websocket_client.h"

namespace deskwave {

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> appLinkFor(const std::string& relayURL, const std::string& secret) {
  const auto parsed = parseUrl(relayURL);
  if (!parsed) return std::nullopt;
  const bool ipv6 = parsed->host.find(':') != std::string::npos;
  const bool defaultPort = parsed->port == (parsed->tls ? "443" : "80");
  return std::string(parsed->tls ? "https://" : "http://") + (ipv6 ? "[" + parsed->host + "]" : parsed->host) +
         (defaultPort ? "" : ":" + parsed->port) + "/app/#pair=" + percentEncode(secret);
}

}  // namespace deskwave
