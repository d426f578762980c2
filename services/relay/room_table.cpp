#include "room_table.h"

namespace deskwave::relay {
namespace {

std::string shortRoom(const std::string& room) { return room.substr(0, 8) + "\u2026"; }

const std::shared_ptr<const std::string>& peerJoined() {
  static const auto notice = std::make_shared<const std::string>(R"({"type":"peer_joined"})");
  return notice;
}

const std::shared_ptr<const std::string>& peerLeft() {
  static const auto notice = std::make_shared<const std::string>(R"({"type":"peer_left"})");
  return notice;
}

}  // namespace

RoomTable::RoomTable(Options options, RelayMetrics& metrics, Event event, std::shared_ptr<RoomBroker> broker)
    : options_(options), metrics_(metrics), event_(std::move(event)), broker_(std::move(broker)) {
  if (broker_) {
    broker_->onDeliver([this, alive = std::weak_ptr<bool>(alive_)](const std::string& room, const std::string& frame) {
      if (alive.lock()) deliverFromBroker(room, frame);
    });
    broker_->onRejoined([this, alive = std::weak_ptr<bool>(alive_)](const std::string& room, std::size_t members) {
      if (alive.lock()) rejoined(room, members);
    });
  }
}

RoomTable::~RoomTable() {
  if (broker_) {
    broker_->onDeliver(nullptr);
    broker_->onRejoined(nullptr);
  }
}

std::string RoomTable::brokerKey(const RoomMember& member) { return std::to_string(member.connectionId()); }

const char* RoomTable::refusalReason(const std::string& refusal) {
  return refusal == "room full" ? "room_full" : "too_many_rooms";
}

std::string RoomTable::localRefusal(const std::string& room) const {
  const auto it = rooms_.find(room);
  if (it == rooms_.end()) return rooms_.size() >= options_.maxRooms ? "too many rooms" : "";
  return it->second.size() >= options_.maxMembersPerRoom ? "room full" : "";
}

void RoomTable::join(const std::shared_ptr<RoomMember>& member, const std::string& room,
                     std::function<void(const JoinResult&)> done) {
  const auto current = where_.find(member.get());
  if (current != where_.end() && current->second == room) return done(JoinResult{true, rooms_[room].size(), {}});
  if (auto refusal = localRefusal(room); !refusal.empty()) {
    ++metrics_.joinsRefused[refusalReason(refusal)];
    return done(JoinResult{false, 0, refusal});
  }
  if (!broker_) return admit(member, room, 0, done, {});
  auto key = brokerKey(*member);
  joining_[room].push_back(Joining{member, {}});
  broker_->join(room, key, options_.maxMembersPerRoom,
                [this, alive = std::weak_ptr<bool>(alive_), weak = std::weak_ptr<RoomMember>(member), room, key,
                 done = std::move(done)](RoomBroker::JoinAnswer answer) {
                  if (!alive.lock()) return;
                  auto member = weak.lock();
                  auto early = takeJoining(room, member.get());
                  if (!member) {
                    // Gone while the join was asked: take it out of the shared set again.
                    if (answer.local || answer.peers) broker_->leave(room, key);
                    return;
                  }
                  if (!answer.local && !answer.peers) {
                    const std::string full = "room full";
                    ++metrics_.joinsRefused[refusalReason(full)];
                    return done(JoinResult{false, 0, full});
                  }
                  admit(member, room, answer.local ? 0 : *answer.peers, done, std::move(early));
                });
}

std::vector<std::shared_ptr<const std::string>> RoomTable::takeJoining(const std::string& room,
                                                                       const RoomMember* member) {
  std::vector<std::shared_ptr<const std::string>> frames;
  const auto it = joining_.find(room);
  if (it == joining_.end()) return frames;
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end();) {
    const auto held = entry->member.lock();
    if (held && held.get() == member) {
      frames = std::move(entry->frames);
      entry = list.erase(entry);
    } else if (!held) {
      entry = list.erase(entry);
    } else {
      ++entry;
    }
  }
  if (list.empty()) joining_.erase(it);
  return frames;
}

void RoomTable::admit(const std::shared_ptr<RoomMember>& member, const std::string& room, std::size_t peers,
                      const std::function<void(const JoinResult&)>& done,
                      std::vector<std::shared_ptr<const std::string>> early) {
  // Checked again: other joins may have been answered while this one was asked.
  if (auto refusal = localRefusal(room); !refusal.empty()) {
    if (broker_) broker_->leave(room, brokerKey(*member));
    ++metrics_.joinsRefused[refusalReason(refusal)];
    return done(JoinResult{false, 0, refusal});
  }
  leave(*member);
  // The table is brought up to date before any delivery: a delivery may close
  // a member that reads too slowly, which leaves its room from within.
  auto& members = rooms_[room];
  members.insert(member);
  where_[member.get()] = room;
  // Without a broker (or while it is away) the count is this process's own.
  const std::size_t count = peers != 0 ? peers : members.size();
  member->deliver(std::make_shared<const std::string>(nlohmann::json{{"type", "joined"}, {"peers", count}}.dump()));
  for (const auto& frame : early) member->deliver(frame);
  sendToRoom(room, member.get(), peerJoined());
  if (broker_) broker_->publish(room, *peerJoined());
  say(*member, "joined", "joined room " + shortRoom(room) + " (" + std::to_string(count) + " members)",
      {{"room", shortRoom(room)}, {"members", count}});
  done(JoinResult{true, count, {}});
}

void RoomTable::leave(RoomMember& member) {
  const auto where = where_.find(&member);
  if (where == where_.end()) return;
  const std::string room = std::move(where->second);
  where_.erase(where);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  std::erase_if(it->second, [&](const std::shared_ptr<RoomMember>& m) { return m.get() == &member; });
  const auto left = it->second.size();
  if (left == 0) rooms_.erase(it);
  sendToRoom(room, nullptr, peerLeft());
  if (broker_) {
    broker_->leave(room, brokerKey(member));
    broker_->publish(room, *peerLeft());
  }
  say(member, "left", "left room " + shortRoom(room) + " (" + std::to_string(left) + " members)",
      {{"room", shortRoom(room)}, {"members", left}});
}

bool RoomTable::forward(RoomMember& member, const std::shared_ptr<const std::string>& frame) {
  const auto where = where_.find(&member);
  if (where == where_.end()) return false;
  const std::string room = where->second;  // a delivery may take the member out of the table
  sendToRoom(room, &member, frame);
  if (broker_) broker_->publish(room, *frame);
  return true;
}

std::string RoomTable::roomOf(const RoomMember& member) const {
  const auto where = where_.find(&member);
  return where == where_.end() ? std::string() : where->second;
}

void RoomTable::clear() {
  joining_.clear();
  if (broker_)
    for (const auto& [member, room] : where_) broker_->leave(room, brokerKey(*member));
  rooms_.clear();
  where_.clear();
}

void RoomTable::sendToRoom(const std::string& room, const RoomMember* except,
                           const std::shared_ptr<const std::string>& frame) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  // A delivery may close a member that reads too slowly, which takes it out
  // of the room: deliver to a copy.
  const auto members = it->second;
  for (const auto& other : members)
    if (other.get() != except) other->deliver(frame);
}

void RoomTable::deliverFromBroker(const std::string& room, const std::string& frame) {
  auto shared = std::make_shared<const std::string>(frame);
  // The broker's answer to a join and the frames of the room come on separate
  // connections, so a frame sent after the join took effect (the peer_joined of
  // a peer that joined right after) may come before the answer: it is kept for
  // the joiner and given to it right after "joined".
  if (const auto it = joining_.find(room); it != joining_.end())
    for (auto& entry : it->second)
      if (entry.frames.size() < kMaxEarlyFrames) entry.frames.push_back(shared);
  sendToRoom(room, nullptr, shared);
}

void RoomTable::rejoined(const std::string& room, std::size_t members) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  // Notices sent while the broker was away were lost: the members here and
  // those of the other processes are told of each other again. A peer that
  // knew already hears of it once more, which every client takes as it is.
  const bool othersElsewhere = members > it->second.size();
  broker_->publish(room, *peerJoined());
  if (othersElsewhere) sendToRoom(room, nullptr, peerJoined());
}

void RoomTable::say(const RoomMember& member, const std::string& event, const std::string& text,
                    nlohmann::json fields) {
  if (event_) event_(LogEvent{member.connectionId(), member.peer(), event, text, std::move(fields)});
}

}  // namespace deskwave::relay
