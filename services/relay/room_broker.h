#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace deskwave::relay {

// What several relay processes share so that they serve one set of rooms: who
// is in each room (for the room-size limit and the "joined" count) and the
// frames each room's members send. A relay without a broker holds its rooms
// alone. All calls and callbacks run on the relay's own io_context.
class RoomBroker {
 public:
  virtual ~RoomBroker() = default;

  // Frames published by other processes for `room`, to be written unchanged to
  // this process's members of that room. Set once, before the first join.
  using Deliver = std::function<void(const std::string& room, const std::string& frame)>;
  virtual void onDeliver(Deliver deliver) = 0;

  // Called when the broker has its connection back and this process's
  // members of `room` are registered and subscribed again; `members` counts
  // the room across all processes. Members that came while it was away (or
  // whose notices were lost with it) learn of each other this way. Set once.
  using Rejoined = std::function<void(const std::string& room, std::size_t members)>;
  virtual void onRejoined(Rejoined rejoined) = 0;

  // Adds `member` (unique within this process) to the shared set of `room`,
  // unless that set already holds `maxMembers` others. Answers with the
  // members counted across all processes after the join, or
  // `std::nullopt` for a full room. While the broker is unavailable it answers
  // `JoinAnswer::local` at once and the relay counts its own members alone.
  // Frames published for `room` reach `onDeliver` from the time of the answer
  // until the process's last member has left.
  struct JoinAnswer {
    bool local = false;                // no broker: the relay decides alone
    std::optional<std::size_t> peers;  // set when shared; nullopt: full
  };
  virtual void join(const std::string& room, const std::string& member, std::size_t maxMembers,
                    std::function<void(JoinAnswer)> done) = 0;

  // The broker remembers every member joined and not yet left, also those
  // answered `local`, and registers them again (and subscribes again) when it
  // gets its connection back.

  // Removes `member` from the room's shared set.
  virtual void leave(const std::string& room, const std::string& member) = 0;

  // Sends `frame` to the other processes' members of `room` (dropped while the
  // broker is unavailable: the sender's peers resend what is not acknowledged).
  virtual void publish(const std::string& room, const std::string& frame) = 0;

  // For the metrics page.
  struct State {
    bool connected = false;
    double roundTripSeconds = 0;  // last measured, 0 before the first
    std::uint64_t reconnects = 0;
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;
  };
  virtual State state() const = 0;
};

}  // namespace deskwave::relay
