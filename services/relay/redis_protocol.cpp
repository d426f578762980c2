/*
 * Bridges hiredis and RedisReply. encodeRedisCommand formats an argument list into RESP bytes, and
 * RedisReplyParser wraps a redisReader that buffers the bytes fed to it. Each complete reply is
 * returned as a RedisReply that owns its data, and the hiredis reply tree is freed.
 */
#include "redis_protocol.h"

#include <hiredis.h>

#include <stdexcept>

namespace deskwave::relay {

namespace {

// Makes a recursive deep copy using explicit lengths, so bytes after a NUL are kept. Any other
// hiredis type, including nil, becomes Nil.
RedisReply converted(const redisReply& from) {
  RedisReply to;
  switch (from.type) {
    case REDIS_REPLY_STATUS:
      to.type = RedisReply::Type::Status;
      to.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_ERROR:
      to.type = RedisReply::Type::Error;
      to.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_INTEGER:
      to.type = RedisReply::Type::Integer;
      to.integer = from.integer;
      break;
    case REDIS_REPLY_STRING:
      to.type = RedisReply::Type::String;
      to.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_ARRAY:
      to.type = RedisReply::Type::Array;
      to.elements.reserve(from.elements);
      for (std::size_t i = 0; i < from.elements; ++i) to.elements.push_back(converted(*from.element[i]));
      break;
    default:
      to.type = RedisReply::Type::Nil;
  }
  return to;
}

}  // namespace

std::string encodeRedisCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    // Passing pointers and lengths instead of C strings lets arguments contain NUL or other binary
    // bytes.
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  const int length = redisFormatCommandArgv(&command, static_cast<int>(args.size()), argv.data(), lengths.data());
  // A negative length is treated as running out of memory.
  if (length < 0 || command == nullptr) throw std::bad_alloc();
  std::string encoded(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return encoded;
}

RedisReplyParser::RedisReplyParser() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

RedisReplyParser::~RedisReplyParser() { redisReaderFree(reader_); }

bool RedisReplyParser::feed(std::string_view bytes) {
  return redisReaderFeed(reader_, bytes.data(), bytes.size()) == REDIS_OK;
}

std::optional<RedisReply> RedisReplyParser::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK)
    throw std::runtime_error(std::string("not a Redis reply: ") + reader_->errstr);
  // REDIS_OK with no reply means the buffered bytes do not yet form a complete reply.
  if (raw == nullptr) return std::nullopt;
  auto reply = converted(*static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

}  // namespace deskwave::relay
