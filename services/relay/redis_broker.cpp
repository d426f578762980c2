/*
 * Shares rooms between relay processes through Redis using two connections: one for commands and
 * one for channel subscriptions. Each process tags its members with a random process id and keeps
 * them in a per-room sorted set with a lifetime that a timer renews. Frames are published to the
 * room channel prefixed with the sender's id, so each process can skip its own frames. While a
 * link is down, joins are remembered locally and leaves are queued; when the link returns they are
 * registered again and the relay is told the room's size. Posted callbacks and the timer hold only
 * weak references to `Impl`, so they do nothing once the broker is gone.
 */
#include "redis_broker.h"

#include <openssl/rand.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "redis_scripts.h"

namespace deskwave::relay {

namespace asio = boost::asio;

namespace {

// 16 bytes become 32 lowercase hex characters. If OpenSSL's generator fails, the bytes come from
// std::random_device instead.
std::string randomProcessId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (const auto b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

}  // namespace

struct RedisBroker::Impl : std::enable_shared_from_this<Impl> {
  struct Member {
    std::uint64_t serial = 0;  // which join this entry belongs to
    bool joining = true;       // its first registration has not been answered yet
  };
  enum class Subscription { None, Pending, Subscribed };
  // This process's members of one room and the subscription to its channel.
  struct Room {
    std::map<std::string, Member> members;
    Subscription subscription = Subscription::None;
    std::uint64_t subscribeSerial = 0;               // tells a current SUBSCRIBE's answer from a lost one's
    std::vector<std::function<void(bool)>> waiting;  // joins waiting for the subscription
    bool lost = false;  // members were here while the link was down: to be announced when it is back
  };
  enum class Logged { Nothing, Up, Down };

  // An empty process id is replaced with a random one, so tags from different processes never
  // share a prefix by accident.
  Impl(asio::io_context& io, const RedisUrl& url, Log log, RedisBrokerOptions options)
      : io(io), where(url.where()), log(std::move(log)), options(std::move(options)),
        commands(io, url, this->options.connection), subscriber(io, url, this->options.connection), renewTimer(io) {
    if (this->options.processId.empty()) this->options.processId = randomProcessId();
  }

  // The callbacks are registered before the connections start, so their first state change is not
  // missed.
  void start() {
    // When the commands link comes back, queued leaves are sent first, then members are renewed,
    // then rooms that were lost are announced.
    commands.onStateChange([this](bool up, const std::string& why) {
      linkChanged(up, why);
      if (!up) return;
      forgetLeftWhileAway();
      renewAll();
      for (auto& [name, room] : rooms) announceIfBack(name, room);
    });
    // On loss, `subscriptionsLost` runs before logging, so the joins waiting on a subscription are
    // answered false at once. On return, every room without a subscription subscribes again.
    subscriber.onStateChange([this](bool up, const std::string& why) {
      if (!up) subscriptionsLost();
      linkChanged(up, why);
      if (up) subscribeAll();
    });
    subscriber.onMessage(
        [this](const std::string& channel, const std::string& payload) { received(channel, payload); });
    commands.start();
    subscriber.start();
    scheduleRenew();
  }

  bool available() const { return commands.up() && subscriber.up(); }
  std::string channel(const std::string& room) const { return options.prefix + "room:" + room; }
  std::string membersKey(const std::string& room) const { return options.prefix + "members:" + room; }
  std::string tag(const std::string& member) const { return options.processId + ":" + member; }
  std::string lifetimeMs() const { return std::to_string(options.memberLifetime.count()); }

  void say(const std::string& line) {
    if (log) log(line);
  }
  // A failure Redis answered (not a lost link): told once until the next connect.
  void complainOnce(const std::string& line) {
    if (complaints.insert(line).second) say(line);
  }

  // One line is logged per change of state. "connected" appears only once both links are up.
  // `reconnects` counts each return to Up after an earlier line: the first connect counts 0, and
  // Down followed by Up counts 1.
  void linkChanged(bool up, const std::string& why) {
    if (up && available() && logged != Logged::Up) {
      if (logged != Logged::Nothing) ++reconnects;
      logged = Logged::Up;
      complaints.clear();
      say("redis: connected to " + where);
    } else if (!up && logged != Logged::Down) {
      say(logged == Logged::Up ? "redis: connection lost: " + why + "; retrying"
                               : "redis: cannot connect to " + where + ": " + why + "; retrying");
      logged = Logged::Down;
    }
  }

  // The answer is posted so that `done` never runs inside the `join` call itself. If the broker
  // was destroyed in the meantime, the answer is dropped.
  void answerLater(std::function<void(JoinAnswer)> done, JoinAnswer answer) {
    asio::post(io, [weak = weak_from_this(), done = std::move(done), answer] {
      if (weak.lock()) done(answer);
    });
  }

  void join(const std::string& room, const std::string& member, std::size_t maxMembers,
            std::function<void(JoinAnswer)> done) {
    // Each join gets a fresh serial so that `find` can tell answers for this join from those of an
    // earlier join of the same member.
    const auto serial = ++joinSerial;
    auto& entry = rooms[room].members[member];
    entry = {serial, true};
    // With a link down, the member is kept locally and the room is marked lost, so it is
    // registered and announced once both links are back.
    if (!available()) {
      entry.joining = false;
      rooms[room].lost = true;
      return answerLater(std::move(done), {true, std::nullopt});
    }
    whenSubscribed(room, [this, room, member, serial, maxMembers, done = std::move(done)](bool subscribed) mutable {
      // The member is looked up again because it may have left, or joined again, while the
      // subscription was pending.
      auto* m = find(room, member, serial);
      if (!subscribed || !m) {
        if (m) m->joining = false;
        return done({true, std::nullopt});
      }
      commands.command({"EVAL", redis_scripts::join, "1", membersKey(room), tag(member), std::to_string(maxMembers),
                        lifetimeMs()},
                       [this, room, member, serial, done = std::move(done)](const RedisReply& reply) {
                         registered(room, member, serial, reply, done);
                       });
    });
  }

  // An integer reply means the script ran: a negative value means the room was full, and any other
  // value is the member count returned to the caller. Any other reply type means the member could
  // not be registered now.
  void registered(const std::string& room, const std::string& member, std::uint64_t serial, const RedisReply& reply,
                  const std::function<void(JoinAnswer)>& done) {
    auto* m = find(room, member, serial);
    if (reply.type != RedisReply::Type::Integer) {
      // Remembered all the same: registered again when the link is back.
      if (m) m->joining = false;
      if (!reply.fromLink) complainOnce("redis: cannot register a member: " + reply.text);
      return done({true, std::nullopt});
    }
    const bool full = reply.integer < 0;
    if (!m) {
      // It left while joining: take back what the script added, unless it joined again since.
      const auto r = rooms.find(room);
      const bool rejoined = r != rooms.end() && r->second.members.contains(member);
      // The ZREM is skipped when the room was full, because the script then added nothing. It is
      // also skipped when the member joined again, because that newer join owns the entry.
      if (!full && !rejoined) commands.command({"ZREM", membersKey(room), tag(member)}, [](const RedisReply&) {});
    } else if (full) {
      rooms[room].members.erase(member);
      release(room);
    } else {
      m->joining = false;
    }
    if (full) return done({false, std::nullopt});
    done({false, static_cast<std::size_t>(reply.integer)});
  }

  Member* find(const std::string& room, const std::string& member, std::uint64_t serial) {
    const auto r = rooms.find(room);
    if (r == rooms.end()) return nullptr;
    const auto m = r->second.members.find(member);
    return m != r->second.members.end() && m->second.serial == serial ? &m->second : nullptr;
  }

  // Only a room with no subscription sends SUBSCRIBE; a pending one just queues the callback
  // behind the request already sent.
  void whenSubscribed(const std::string& name, std::function<void(bool)> then) {
    auto& room = rooms[name];
    if (room.subscription == Subscription::Subscribed) return then(true);
    room.waiting.push_back(std::move(then));
    if (room.subscription == Subscription::None) subscribe(name, room);
  }

  void subscribe(const std::string& name, Room& room) {
    room.subscription = Subscription::Pending;
    const auto serial = ++room.subscribeSerial;
    subscriber.command({"SUBSCRIBE", channel(name)},
                       [this, name, serial](const RedisReply& reply) { subscribed(name, serial, reply); });
  }

  void subscribed(const std::string& name, std::uint64_t serial, const RedisReply& reply) {
    const auto it = rooms.find(name);
    // A serial mismatch means the answer belongs to a SUBSCRIBE sent before the link was lost, and
    // it is ignored.
    if (it == rooms.end() || it->second.subscribeSerial != serial) return;
    const bool ok = !reply.isError();
    if (!ok && !reply.fromLink) complainOnce("redis: cannot subscribe to " + channel(name) + ": " + reply.text);
    it->second.subscription = ok ? Subscription::Subscribed : Subscription::None;
    // The waiting list is moved out before the callbacks run, because they can change this room's
    // entry.
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (auto& then : waiting) then(ok);
    if (ok) announceIfBack(name, it->second);
    // The room is forgotten here if every join that waited has already left.
    release(name);
  }

  // The command that keeps the room's joined members of this process in its
  // shared set for another lifetime; empty when none has joined yet.
  std::vector<std::string> renewArgs(const std::string& name, const Room& room) const {
    // The five fixed arguments come first. Members still joining are left out because their join
    // script has not answered yet.
    std::vector<std::string> args{"EVAL", redis_scripts::renew, "1", membersKey(name), lifetimeMs()};
    const auto fixed = args.size();
    for (const auto& [member, entry] : room.members)
      if (!entry.joining) args.push_back(tag(member));
    if (args.size() == fixed) args.clear();
    return args;
  }

  // Once a room whose members were here while the link was down is subscribed
  // again and the commands' link is up: registers its members again and tells
  // the relay how many the room holds.
  void announceIfBack(const std::string& name, Room& room) {
    if (!room.lost || room.subscription != Subscription::Subscribed || !commands.up()) return;
    auto args = renewArgs(name, room);
    if (args.empty()) return;
    room.lost = false;
    // `rejoined` is only told about rooms that still have members when the answer arrives.
    commands.command(std::move(args), [this, name](const RedisReply& reply) {
      if (reply.type != RedisReply::Type::Integer) return;
      const auto it = rooms.find(name);
      if (it != rooms.end() && !it->second.members.empty() && rejoined)
        rejoined(name, static_cast<std::size_t>(reply.integer));
    });
  }

  // Forgets a room this process no longer has members in, and its channel.
  void release(const std::string& name) {
    const auto it = rooms.find(name);
    if (it == rooms.end()) return;
    auto& room = it->second;
    // A room is kept while its subscription is pending or joins wait for it, since their answers
    // still look it up.
    if (!room.members.empty() || room.subscription == Subscription::Pending || !room.waiting.empty()) return;
    if (room.subscription == Subscription::Subscribed && subscriber.up())
      subscriber.command({"UNSUBSCRIBE", channel(name)}, [](const RedisReply&) {});
    rooms.erase(it);
  }

  void subscriptionsLost() {
    std::vector<std::function<void(bool)>> waiting;
    for (auto& [name, room] : rooms) {
      room.subscription = Subscription::None;
      room.lost = true;
      ++room.subscribeSerial;
      for (auto& then : room.waiting) waiting.push_back(std::move(then));
      room.waiting.clear();
    }
    // The callbacks run only after the loop, because they may change `rooms` while it is being
    // iterated.
    for (auto& then : waiting) then(false);
    // Rooms without members are dropped, while rooms that still have members stay marked lost for
    // later announcement.
    for (auto it = rooms.begin(); it != rooms.end();) it = it->second.members.empty() ? rooms.erase(it) : ++it;
  }

  void subscribeAll() {
    for (auto& [name, room] : rooms)
      if (room.subscription == Subscription::None) subscribe(name, room);
  }

  void leave(const std::string& room, const std::string& member) {
    const auto it = rooms.find(room);
    if (it == rooms.end() || it->second.members.erase(member) == 0) return;
    if (commands.up()) commands.command({"ZREM", membersKey(room), tag(member)}, [](const RedisReply&) {});
    else leftWhileAway.emplace(room, tag(member));
    release(room);
  }

  void forgetLeftWhileAway() {
    for (const auto& [room, tagged] : leftWhileAway)
      commands.command({"ZREM", membersKey(room), tagged}, [](const RedisReply&) {});
    leftWhileAway.clear();
  }

  void renewAll() {
    for (const auto& [name, room] : rooms) {
      auto args = renewArgs(name, room);
      if (args.empty()) continue;
      commands.command(std::move(args), [this](const RedisReply& reply) {
        if (reply.isError() && !reply.fromLink) complainOnce("redis: cannot renew members: " + reply.text);
      });
    }
  }

  void scheduleRenew() {
    renewTimer.expires_after(options.renewInterval);
    // The timer re-arms even while the link is down, so renewal resumes on its own.
    renewTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      if (self->commands.up()) self->renewAll();
      self->scheduleRenew();
    });
  }

  void publish(const std::string& room, const std::string& frame) {
    if (!commands.up()) {
      ++dropped;
      return;
    }
    // The payload is this process's id, a space, then the frame. The call counts as dropped when
    // the link is down or Redis answers with an error.
    commands.command({"PUBLISH", channel(room), options.processId + " " + frame}, [this](const RedisReply& reply) {
      if (reply.isError()) ++dropped;
      else ++published;
    });
  }

  // A frame from the channel: to this process's members, unless this process sent it.
  void received(const std::string& name, const std::string& payload) {
    const auto& pid = options.processId;
    const auto roomPrefix = options.prefix + "room:";
    // The sender's id is taken as this process's id length plus a space. With 32-character ids, a
    // payload of a 32-character id, a space and "hello" delivers "hello" unless the id is this
    // process's own.
    if (!name.starts_with(roomPrefix) || payload.size() <= pid.size() || payload[pid.size()] != ' ') return;
    if (payload.compare(0, pid.size(), pid) == 0) return;
    const auto room = name.substr(roomPrefix.size());
    const auto it = rooms.find(room);
    if (it == rooms.end() || it->second.members.empty() || !deliver) return;
    ++delivered;
    deliver(room, payload.substr(pid.size() + 1));
  }

  asio::io_context& io;
  std::string where;
  Log log;
  RedisBrokerOptions options;
  RedisConnection commands;
  RedisConnection subscriber;
  asio::steady_timer renewTimer;
  Deliver deliver;
  Rejoined rejoined;
  std::map<std::string, Room> rooms;
  std::set<std::pair<std::string, std::string>> leftWhileAway;  // room, tagged member
  std::set<std::string> complaints;
  std::uint64_t joinSerial = 0;
  Logged logged = Logged::Nothing;
  std::uint64_t reconnects = 0;
  std::uint64_t published = 0;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
};

RedisBroker::RedisBroker(asio::io_context& io, RedisUrl url, Log log, RedisBrokerOptions options)
    : impl_(std::make_shared<Impl>(io, url, std::move(log), std::move(options))) {
  impl_->start();
}

std::unique_ptr<RedisBroker> RedisBroker::fromUrl(asio::io_context& io, std::string_view url, Log log,
                                                  RedisBrokerOptions options) {
  return std::make_unique<RedisBroker>(io, RedisUrl::parse(url), std::move(log), std::move(options));
}

// Cancelling the timer makes its pending wait end with an error, so the renew loop stops.
RedisBroker::~RedisBroker() { impl_->renewTimer.cancel(); }

void RedisBroker::onDeliver(Deliver deliver) { impl_->deliver = std::move(deliver); }
void RedisBroker::onRejoined(Rejoined rejoined) { impl_->rejoined = std::move(rejoined); }

void RedisBroker::join(const std::string& room, const std::string& member, std::size_t maxMembers,
                       std::function<void(JoinAnswer)> done) {
  impl_->join(room, member, maxMembers, std::move(done));
}

void RedisBroker::leave(const std::string& room, const std::string& member) { impl_->leave(room, member); }

void RedisBroker::publish(const std::string& room, const std::string& frame) { impl_->publish(room, frame); }

RoomBroker::State RedisBroker::state() const {
  return {impl_->available(), impl_->commands.roundTripSeconds(), impl_->reconnects, impl_->published,
          impl_->delivered};
}

const std::string& RedisBroker::processId() const { return impl_->options.processId; }
std::uint64_t RedisBroker::droppedPublishes() const { return impl_->dropped; }

}  // namespace deskwave::relay
