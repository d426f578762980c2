#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis_reply.h"

struct redisReader;

namespace deskwave::relay {

// The Redis wire protocol, done by hiredis: commands encoded as RESP arrays,
// and replies parsed from the bytes as they arrive. No I/O.
std::string encodeRedisCommand(const std::vector<std::string>& args);

class RedisReplyParser {
 public:
  RedisReplyParser();
  ~RedisReplyParser();
  RedisReplyParser(const RedisReplyParser&) = delete;
  RedisReplyParser& operator=(const RedisReplyParser&) = delete;

  // Adds received bytes; false when the parser cannot take them.
  bool feed(std::string_view bytes);
  // The next complete reply, nullopt when more bytes are needed. Throws
  // std::runtime_error when the bytes are not RESP (the link is then useless).
  std::optional<RedisReply> next();

 private:
  redisReader* reader_;
};

}  // namespace deskwave::relay
