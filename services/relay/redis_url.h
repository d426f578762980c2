#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace deskwave::relay {

// Where the Redis server that several relay processes share is, and how to
// sign in to it.
struct RedisUrl {
  bool tls = false;  // rediss://
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 6379;
  std::optional<std::string> user;      // AUTH user password (Redis 6 ACL)
  std::optional<std::string> password;  // AUTH password alone when no user
  int database = 0;                     // SELECT after connecting

  // "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]" or "rediss://…", with an IPv6
  // host in brackets and user and password percent-encoded where needed.
  // Throws std::invalid_argument with a message naming what is wrong.
  static RedisUrl parse(std::string_view text);

  // "HOST:PORT" (IPv6 in brackets), for log lines: never the password.
  std::string where() const;
};

}  // namespace deskwave::relay
