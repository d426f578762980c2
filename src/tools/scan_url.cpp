#include "tools/scan_url.h"

#include "platform/net/websocket_client.h"

namespace deskwave {
namespace {

// `path` on the relay's HTTP side; empty when the URL is not a relay URL.
std::string relayHTTPURL(const std::string& relayURL, const std::string& path) {
  const auto parsed = parseUrl(relayURL);
  if (!parsed) return {};
  const bool ipv6 = parsed->host.find(':') != std::string::npos;
  const auto host = ipv6 ? "[" + parsed->host + "]" : parsed->host;
  return std::string(parsed->tls ? "https://" : "http://") + host + ":" + parsed->port + path;
}

}  // namespace

std::string scanURLFromRelayURL(const std::string& relayURL) { return relayHTTPURL(relayURL, "/scan"); }

std::string healthURLFromRelayURL(const std::string& relayURL) { return relayHTTPURL(relayURL, "/health"); }

}  // namespace deskwave
