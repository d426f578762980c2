#pragma once

// The message frames the load generator sends: a relay "message" envelope
// whose Base64 data (200 characters, about the size of a short sealed prompt)
// starts with who sent it, when and its sequence number, so that the receiving
// peer can measure the latency and tell a lost, repeated or misrouted message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay_load {

struct Stamp {
  std::int64_t sentNanos = 0;  // steady clock (sender and receiver share the process)
  std::uint32_t pair = 0;
  std::uint32_t side = 0;  // 0: the desktop, 1: the phone
  std::uint64_t sequence = 0;
};

// `{"type":"message","data":BASE64}`, the data being the stamp and filler.
std::string messageFrame(const Stamp& stamp);

// The stamp of a frame made by messageFrame (the relay forwards it
// unchanged); nullopt for anything else.
std::optional<Stamp> readStamp(std::string_view frame);

}  // namespace relay_load
