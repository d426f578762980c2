#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_log.h"
#include "relay_metrics.h"
#include "room_broker.h"

namespace deskwave::relay {

// A joined WebSocket client as the rooms see it.
class RoomMember {
 public:
  virtual ~RoomMember() = default;
  // Queues `frame` for writing to this member.
  virtual void deliver(const std::shared_ptr<const std::string>& frame) = 0;
  virtual std::uint64_t connectionId() const = 0;
  virtual const std::string& peer() const = 0;  // "ADDRESS:PORT", for log lines
};

// The rooms of this process: who is in each, the "joined"/"peer_joined"/
// "peer_left" notices and the forwarding of frames within a room. With a
// broker the rooms are shared with other relay processes: joins are counted
// and limited across them, and frames and notices reach their members too.
// Single-threaded, like the service that owns it.
class RoomTable {
 public:
  struct Options {
    std::size_t maxMembersPerRoom = 8;
    std::size_t maxRooms = 10000;  // rooms with a member on this process
  };
  using Event = std::function<void(const LogEvent&)>;

  RoomTable(Options options, RelayMetrics& metrics, Event event, std::shared_ptr<RoomBroker> broker);
  ~RoomTable();
  RoomTable(const RoomTable&) = delete;
  RoomTable& operator=(const RoomTable&) = delete;

  // The reason a refusal is counted under on "/metrics" ("room_full", "too_many_rooms").
  static const char* refusalReason(const std::string& refusal);

  // Joins `member` into `room`, leaving the room it was in. `done` gets the
  // members counted after the join, or the reason of a refusal ("room full",
  // "too many rooms"); the member has then been sent "joined" or nothing (the
  // caller sends the refusal). `done` is not called when the member is gone
  // by then (only a weak reference is kept while a shared join is asked).
  struct JoinResult {
    bool joined = false;
    std::size_t peers = 0;
    std::string refusal;
  };
  void join(const std::shared_ptr<RoomMember>& member, const std::string& room,
            std::function<void(const JoinResult&)> done);

  // Takes `member` out of its room at once (its peers are told).
  void leave(RoomMember& member);

  // Sends `frame` (shared, unchanged) to every other member of `member`'s room.
  // False when the member is in no room.
  bool forward(RoomMember& member, const std::shared_ptr<const std::string>& frame);

  // The room `member` is in, empty when none.
  std::string roomOf(const RoomMember& member) const;

  std::size_t roomCount() const { return rooms_.size(); }
  std::size_t memberCount() const { return where_.size(); }
  const std::shared_ptr<RoomBroker>& broker() const { return broker_; }

  // Drops every member without notices (the service is going away).
  void clear();

 private:
  void admit(const std::shared_ptr<RoomMember>& member, const std::string& room, std::size_t peers,
             const std::function<void(const JoinResult&)>& done, std::vector<std::shared_ptr<const std::string>> early);
  // Takes `member` (and any member gone meanwhile) off the joiners of `room`;
  // the frames kept for it.
  std::vector<std::shared_ptr<const std::string>> takeJoining(const std::string& room, const RoomMember* member);
  std::string localRefusal(const std::string& room) const;
  void say(const RoomMember& member, const std::string& event, const std::string& text, nlohmann::json fields);
  void deliverFromBroker(const std::string& room, const std::string& frame);
  void rejoined(const std::string& room, std::size_t members);
  void sendToRoom(const std::string& room, const RoomMember* except, const std::shared_ptr<const std::string>& frame);
  static std::string brokerKey(const RoomMember& member);

  Options options_;
  RelayMetrics& metrics_;
  Event event_;
  std::shared_ptr<RoomBroker> broker_;
  std::map<std::string, std::set<std::shared_ptr<RoomMember>>> rooms_;
  std::map<const RoomMember*, std::string> where_;
  // Members whose join the broker is asked about, per room, with the room's
  // frames that came from the broker meanwhile.
  struct Joining {
    std::weak_ptr<RoomMember> member;
    std::vector<std::shared_ptr<const std::string>> frames;
  };
  static constexpr std::size_t kMaxEarlyFrames = 64;
  std::map<std::string, std::vector<Joining>> joining_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the broker's late answers
};

}  // namespace deskwave::relay
