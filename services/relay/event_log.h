#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace deskwave::relay {

// How the relay writes its log: one line per event, as readable text or as a
// JSON object per line for log collectors.
enum class LogFormat { Text, Json };

// One thing that happened, to a connection when `connection` is set.
struct LogEvent {
  std::uint64_t connection = 0;                      // 0: the relay itself
  std::string peer;                                  // "ADDRESS:PORT" of the connection
  std::string event;                                 // a short stable name: "connected", "joined", "closed", ...
  std::string text;                                  // what a person reads: "joined room 0123abcd… (2 members)"
  nlohmann::json fields = nlohmann::json::object();  // extra facts for JSON lines: room, members, reason, ...
};

// The line for `event`. Text: "#ID PEER TEXT" (just TEXT for the relay
// itself). JSON: {"time","event","conn","peer","msg", ...fields}.
std::string formatLogEvent(LogFormat format, const LogEvent& event,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace deskwave::relay
