#pragma once

#include <optional>
#include <string>

namespace deskwave {

// The link that opens the phone's web app, served by the relay at "/app/", and
// pairs it: "<origin>/app/#pair=<secret>". The origin is the relay's host and
// port with https:// for wss:// and http:// for ws:// (the port is left out when
// it is the scheme's own: 443, 80); the relay URL's path and query are not part
// of it. The secret is the pairing secret the room and key are derived from,
// its UTF-8 bytes percent-encoded except the letters, digits and "-._~", so
// decodeURIComponent gives it back byte for byte. It stays in the fragment,
// which a browser never sends to the server. nullopt when the relay URL is not a
// ws://, wss://, http:// or https:// URL.
std::optional<std::string> appLinkFor(const std::string& relayURL, const std::string& secret);

// Every byte of `text` outside the URL's unreserved characters (letters,
// digits, "-", ".", "_", "~") as "%XX" with capital hexadecimal digits.
std::string percentEncode(const std::string& text);

}  // namespace deskwave
