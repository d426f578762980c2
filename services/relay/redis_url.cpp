#include "redis_url.h"

#include <charconv>
#include <stdexcept>

namespace deskwave::relay {

namespace {

// Every parse error ends here, so all messages share the "Redis URL: " prefix and the same hint
// about the accepted form.
[[noreturn]] void bad(std::string_view why) {
  throw std::invalid_argument("Redis URL: " + std::string(why) +
                              " (expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or rediss://…)");
}

// Returns -1 for any character that is not a hex digit; percentDecoded treats that as an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies `text` and replaces each %XY with the byte 0xXY, so "p%40ss" becomes "p@ss". `what` only
// names the part in the error message.
std::string percentDecoded(std::string_view text, std::string_view what) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The i + 2 < size test makes a '%' with fewer than two characters after it fail, instead of
    // reading past the end.
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) bad("the " + std::string(what) + " has a '%' not followed by two hex digits");
    out += static_cast<char>(high * 16 + low);
    // Skips the two hex digits just consumed; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

// A decimal number in [min, max], all of `text`.
std::optional<long> number(std::string_view text, long min, long max) {
  // from_chars must consume the whole text, so "6380x" and "+1" are rejected. The empty check
  // keeps "" from being read as 0.
  long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

RedisUrl RedisUrl::parse(std::string_view text) {
  RedisUrl url;
  if (text.starts_with("redis://")) text.remove_prefix(8);
  else if (text.starts_with("rediss://")) {
    url.tls = true;
    text.remove_prefix(9);
  } else bad("it must start with redis:// or rediss://");

  // The database: after the first '/', which cannot occur in the parts before.
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    // "host/" gives an empty database text, which leaves database at 0 instead of failing.
    const auto db = text.substr(slash + 1);
    if (!db.empty()) {
      const auto value = number(db, 0, 1'000'000);
      if (!value) bad("the database '" + std::string(db) + "' is not a number");
      url.database = static_cast<int>(*value);
    }
    text = text.substr(0, slash);
  }
  // This check runs after the database is cut off, so a '?' or '#' in the authority is rejected,
  // while one after '/' fails as a non-number database.
  if (text.find_first_of("?#") != std::string_view::npos) bad("query and fragment are not supported");

  // Credentials: up to the last '@' (a password may contain an unencoded '@').
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const auto credentials = text.substr(0, at);
    text = text.substr(at + 1);
    // The first ':' splits user from password, so a password may contain ':' unencoded. ":secret"
    // gives no user and password "secret".
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) bad("the part before '@' must be USER:PASSWORD or :PASSWORD");
    const auto user = credentials.substr(0, colon);
    if (!user.empty()) url.user = percentDecoded(user, "user");
    url.password = percentDecoded(credentials.substr(colon + 1), "password");
    if (url.password->empty()) bad("the password is empty");
  }

  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) bad("an IPv6 address lacks its closing ']'");
    url.host = std::string(text.substr(1, close - 1));
    // Brackets are accepted only around a host that contains ':'; "[example]" is rejected.
    if (url.host.find(':') == std::string::npos) bad("only an IPv6 address goes in brackets");
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') bad("unexpected text after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) bad("the port is empty");
    }
  } else {
    const auto colon = text.find(':');
    url.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      // A second ':' in an unbracketed host means an IPv6 literal without brackets, such as
      // "::1:6379", and is rejected instead of being split at the wrong colon.
      if (port.find(':') != std::string_view::npos) bad("an IPv6 address must be written in brackets");
      if (port.empty()) bad("the port is empty");
    }
  }
  if (url.host.empty()) bad("the host is missing");
  // Control characters, spaces, '%' and '@' are refused in the host; '@' can only appear here when
  // the URL has no credentials part.
  for (const char c : url.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '@') bad("the host '" + url.host + "' is not valid");
  if (!port.empty()) {
    // Port 0 and values above 65535 are rejected. Without a port the default of 6379 stays.
    const auto value = number(port, 1, 65535);
    if (!value) bad("the port '" + std::string(port) + "' is not a number from 1 to 65535");
    url.port = static_cast<std::uint16_t>(*value);
  }
  return url;
}

std::string RedisUrl::where() const {
  // Brackets are added back for any host containing ':', so "::1" on 6379 prints as "[::1]:6379".
  const auto shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

}  // namespace deskwave::relay
