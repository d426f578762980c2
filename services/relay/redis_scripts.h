#pragma once

namespace deskwave::relay::redis_scripts {

// The members of a room are a sorted set whose scores are the members' expiry
// times in milliseconds on the Redis server's own clock, so that processes
// whose clocks differ still agree on who has expired.

// KEYS[1] the room's set; ARGV member, most members, lifetime in ms.
// Drops expired members; unless ARGV[2] others are present, adds (or renews)
// the member and answers how many the set holds; -1 for a full room.
inline constexpr const char* join = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local others = redis.call('ZCARD', KEYS[1])
if redis.call('ZSCORE', KEYS[1], ARGV[1]) then others = others - 1 end
if others >= tonumber(ARGV[2]) then return -1 end
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[3]), ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return others + 1
)lua";

// KEYS[1] the room's set; ARGV[1] lifetime in ms, then the members to renew
// (added again when they had gone). Answers how many the set holds.
inline constexpr const char* renew = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
for i = 2, #ARGV do redis.call('ZADD', KEYS[1], now + tonumber(ARGV[1]), ARGV[i]) end
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return redis.call('ZCARD', KEYS[1])
)lua";

}  // namespace deskwave::relay::redis_scripts
