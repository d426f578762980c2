#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "room_broker.h"

namespace deskwave::relay {

// What the relay counts for its operators. Counters only grow; the gauges are
// read from the relay's state when the page is made.
struct RelayMetrics {
  // Counters.
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t acceptErrors = 0;                           // failed accept() calls (out of descriptors, ...)
  std::uint64_t framesReceived = 0;                         // WebSocket frames read from members
  std::uint64_t framesForwarded = 0;                        // frames written to members, one per recipient
  std::uint64_t bytesForwarded = 0;                         // their payload bytes
  std::map<std::string, std::uint64_t> connectionsRefused;  // by reason: "total", "per_address"
  std::map<std::string, std::uint64_t> joinsRefused;        // by reason: "room_full", "too_many_rooms", "join_rate"
  std::map<std::string, std::uint64_t> drops;  // frames or members dropped, by reason: "rate", "malformed",
                                               // "oversize", "slow_reader", "memory", ...

  // Gauges.
  struct Gauges {
    std::uint64_t connections = 0;  // open TCP connections, HTTP and WebSocket
    std::uint64_t websockets = 0;   // of which WebSocket members
    std::uint64_t rooms = 0;        // rooms with a member on this process
    std::uint64_t members = 0;      // members joined on this process
    std::uint64_t queuedBytes = 0;  // bytes waiting to be written to members
    std::uint64_t descriptorLimit = 0;
  };
};

// The Prometheus text exposition (format 0.0.4) of `metrics`, `gauges` and,
// with a broker, its state.
std::string renderPrometheus(const RelayMetrics& metrics, const RelayMetrics::Gauges& gauges,
                             const std::optional<RoomBroker::State>& broker);

}  // namespace deskwave::relay
