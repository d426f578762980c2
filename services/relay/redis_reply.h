#pragma once

#include <string>
#include <vector>

namespace deskwave::relay {

// One reply from Redis (RESP2), or the connection's own error when a command
// got no reply because the link went down or never came up.
struct RedisReply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string text;  // Status, Error, String
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array
  bool fromLink = false;             // an Error made by the connection: the server never answered

  bool isError() const { return type == Type::Error; }
  static RedisReply linkError(std::string why) {
    RedisReply reply;
    reply.type = Type::Error;
    reply.text = std::move(why);
    reply.fromLink = true;
    return reply;
  }
};

}  // namespace deskwave::relay
