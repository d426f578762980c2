/*
 * Tests the relay's room table, both alone and with fake brokers that link several simulated
 * processes through one shared membership map and one frame channel. BrokerHub holds each join
 * answer in `pending` until `settle()` runs it, so a test can send frames before a joiner has been
 * answered. While `up` is false, joins are answered at once without a count and publishes are
 * dropped. Each Process owns a RoomTable with its own metrics, log lines and recorded join
 * results. RecordingMember keeps every delivered frame until `take()` drains them, and
 * ClosingMember leaves its room from inside a delivery.
 */
#include "room_table.h"

#include <gmock/gmock.h>

#include <deque>
#include <nlohmann/json.hpp>

namespace deskwave::testing {
namespace {

using relay::LogEvent;
using relay::RelayMetrics;
using relay::RoomBroker;
using relay::RoomMember;
using relay::RoomTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingMember : public RoomMember {
 public:
  // Each member gets a distinct peer text from its id; for example, id 3 ends in ":1003".
  explicit RecordingMember(std::uint64_t id) : id_(id), peer_("127.0.0.1:" + std::to_string(1000 + id)) {}
  // Stores a copy of the text so assertions compare strings rather than shared pointers.
  void deliver(const std::shared_ptr<const std::string>& frame) override { frames.push_back(*frame); }
  std::uint64_t connectionId() const override { return id_; }
  const std::string& peer() const override { return peer_; }
  // Hands back the frames collected so far and leaves the list empty, so each assertion sees only
  // what arrived since the previous take.
  std::vector<std::string> take() { return std::exchange(frames, {}); }
  std::vector<std::string> frames;

 private:
  std::uint64_t id_;
  std::string peer_;
};

// Several processes' brokers over one shared membership and channel, with
// answers held until `settle()` so the asynchronous path is exercised.
struct BrokerHub {
  struct Broker;
  // Entries carry the process name, so the same connection id on two processes counts twice; for
  // example, "A:1" and "B:1" are both members.
  std::map<std::string, std::set<std::string>> sets;  // room → "process:member"
  std::vector<Broker*> brokers;
  std::deque<std::function<void()>> pending;
  // When false, `join` answers at once with `true` and no count, and `publish` drops the frame.
  bool up = true;

  struct Broker : RoomBroker {
    // Registration in the hub lasts for the broker's lifetime, so `publish` only reaches brokers
    // that still exist.
    Broker(BrokerHub& hub, std::string process) : hub(hub), process(std::move(process)) { hub.brokers.push_back(this); }
    ~Broker() override { std::erase(hub.brokers, this); }
    void onDeliver(Deliver d) override { deliver = std::move(d); }
    void onRejoined(Rejoined r) override { rejoined = std::move(r); }
    void join(const std::string& room, const std::string& member, std::size_t maxMembers,
              std::function<void(JoinAnswer)> done) override {
      if (!hub.up) return done(JoinAnswer{true, std::nullopt});
      // The queued answer captures `this`, so the broker must outlive the next `settle()`.
      hub.pending.push_back([this, room, member, maxMembers, done = std::move(done)] {
        auto& set = hub.sets[room];
        // Fullness is checked before inserting; with a limit of 2 and {"A:1","B:1"}, a third
        // joiner is refused without a count.
        if (set.size() >= maxMembers) return done(JoinAnswer{false, std::nullopt});
        set.insert(process + ":" + member);
        // The count is taken after inserting, so the second joiner across both processes receives
        // 2.
        done(JoinAnswer{false, set.size()});
      });
    }
    // Leaving is not gated on `up`, so members are removed from the shared set even while the hub
    // is down.
    void leave(const std::string& room, const std::string& member) override {
      hub.sets[room].erase(process + ":" + member);
    }
    void publish(const std::string& room, const std::string& frame) override {
      if (!hub.up) return;
      ++published;
      // Frames go to every other registered broker that has a deliver callback, never back to the
      // sender.
      for (auto* other : hub.brokers)
        if (other != this && other->deliver) other->deliver(room, frame);
    }
    // Only the up flag and the number of publishes vary; the other fields are fixed.
    State state() const override { return State{hub.up, 0.001, 0, published, 0}; }

    BrokerHub& hub;
    std::string process;
    Deliver deliver;
    Rejoined rejoined;
    std::uint64_t published = 0;
  };

  // Answers run in arrival order, and any answers queued while running are also run because the
  // loop checks again.
  void settle() {
    while (!pending.empty()) {
      // The callback is moved out and popped before it runs, so a callback that queues more work
      // never touches a moved-from slot.
      auto next = std::move(pending.front());
      pending.pop_front();
      next();
    }
  }
};

struct Process {
  // A null broker makes the table work on its own. In these tests `{2, 2}` allows two members per
  // room and two rooms, as the expected refusals show.
  Process(std::shared_ptr<RoomBroker> broker, RoomTable::Options options = {})
      : table(
            options, metrics, [this](const LogEvent& e) { log.push_back(e.text); }, std::move(broker)) {}
  std::shared_ptr<RecordingMember> join(std::uint64_t id, const std::string& room) {
    auto member = std::make_shared<RecordingMember>(id);
    table.join(member, room, [this](const RoomTable::JoinResult& r) { results.push_back(r); });
    return member;
  }
  RelayMetrics metrics;
  std::vector<std::string> log;
  std::vector<RoomTable::JoinResult> results;
  // Declared last so that `metrics` and `log` already exist when the table's constructor receives
  // them.
  RoomTable table;
};

// Compared as exact text, with keys in alphabetical order.
const std::string kJoined1 = R"({"peers":1,"type":"joined"})";
const std::string kJoined2 = R"({"peers":2,"type":"joined"})";
const std::string kPeerJoined = R"({"type":"peer_joined"})";
const std::string kPeerLeft = R"({"type":"peer_left"})";

TEST(RoomTableTest, AloneItCountsNotifiesForwardsAndFreesRooms) {
  Process relay(nullptr, {2, 2});
  auto desktop = relay.join(1, "room-a");
  auto phone = relay.join(2, "room-a");
  // The first joiner gets its own count of 1, then a notice when the second member arrives.
  EXPECT_THAT(desktop->take(), ElementsAre(kJoined1, kPeerJoined));
  EXPECT_THAT(phone->take(), ElementsAre(kJoined2));

  EXPECT_TRUE(relay.table.forward(*phone, std::make_shared<const std::string>("m")));
  EXPECT_THAT(desktop->take(), ElementsAre("m"));
  EXPECT_THAT(phone->take(), IsEmpty()) << "not echoed";

  auto third = relay.join(3, "room-a");
  EXPECT_EQ(relay.results.back().refusal, "room full");
  auto other = relay.join(4, "room-b");
  // This would be a third room under a cap of two.
  auto tooMany = relay.join(5, "room-c");
  EXPECT_EQ(relay.results.back().refusal, "too many rooms");
  EXPECT_EQ(relay.metrics.joinsRefused["room_full"], 1u);
  EXPECT_EQ(relay.metrics.joinsRefused["too_many_rooms"], 1u);

  // A room whose last member left no longer counts against the cap.
  relay.table.leave(*other);
  // Once member 4 leaves, room-b is removed and only room-a remains, so room-c now fits.
  EXPECT_EQ(relay.table.roomCount(), 1u);
  relay.join(6, "room-c");
  EXPECT_TRUE(relay.results.back().joined);

  relay.table.leave(*phone);
  EXPECT_THAT(desktop->take(), ElementsAre(kPeerLeft));
  // Forwarding from a member that has left returns false.
  EXPECT_FALSE(relay.table.forward(*phone, std::make_shared<const std::string>("late")));
  EXPECT_THAT(relay.log, ::testing::Contains("joined room room-a\u2026 (2 members)"));
  EXPECT_THAT(relay.log, ::testing::Contains("left room room-a\u2026 (1 members)"));
}

TEST(RoomTableTest, TwoProcessesShareCountsNoticesFramesAndTheRoomLimit) {
  BrokerHub hub;
  auto brokerA = std::make_shared<BrokerHub::Broker>(hub, "A");
  auto brokerB = std::make_shared<BrokerHub::Broker>(hub, "B");
  Process a(brokerA, {2, 10});
  Process b(brokerB, {2, 10});

  auto desktop = a.join(1, "room");
  // Nothing arrives until `settle()` runs the queued answer.
  EXPECT_THAT(desktop->take(), IsEmpty()) << "answered only once the broker has";
  hub.settle();
  EXPECT_THAT(desktop->take(), ElementsAre(kJoined1));
  auto phone = b.join(1, "room");
  hub.settle();
  EXPECT_THAT(phone->take(), ElementsAre(kJoined2));
  // This notice reaches A only through B's publish.
  EXPECT_THAT(desktop->take(), ElementsAre(kPeerJoined)) << "the notice crosses processes";

  b.table.forward(*phone, std::make_shared<const std::string>("sealed"));
  EXPECT_THAT(desktop->take(), ElementsAre("sealed"));
  EXPECT_THAT(phone->take(), IsEmpty()) << "a process does not deliver its own frames back";

  // A has one local member, but the shared set already holds two, so the join is refused and A's
  // member count stays 1.
  auto third = a.join(2, "room");
  hub.settle();
  EXPECT_EQ(a.results.back().refusal, "room full") << "the limit counts both processes";
  EXPECT_EQ(a.table.memberCount(), 1u);

  b.table.leave(*phone);
  EXPECT_THAT(desktop->take(), ElementsAre(kPeerLeft));
  EXPECT_THAT(hub.sets["room"], ElementsAre("A:1"));
}

// The broker's answer and the room's frames come on separate connections: a
// frame may arrive while the joiner's answer is still on its way.
TEST(RoomTableTest, FramesThatOvertakeTheJoinAnswerAreGivenRightAfterIt) {
  BrokerHub hub;
  Process a(std::make_shared<BrokerHub::Broker>(hub, "A"), {2, 10});
  Process b(std::make_shared<BrokerHub::Broker>(hub, "B"), {2, 10});
  auto phone = b.join(1, "room");
  hub.settle();
  phone->take();
  auto desktop = a.join(1, "room");
  // This frame reaches A while the desktop's join answer is still queued.
  b.table.forward(*phone, std::make_shared<const std::string>("overtook"));
  EXPECT_THAT(desktop->take(), IsEmpty()) << "nothing before joined";
  hub.settle();
  // The held frame is given right after the join answer, in that order.
  EXPECT_THAT(desktop->take(), ElementsAre(kJoined2, "overtook"));
  EXPECT_THAT(phone->take(), ElementsAre(kPeerJoined));

  // A refused joiner keeps nothing, and nothing is kept once the answer came.
  auto third = a.join(2, "room");
  b.table.forward(*phone, std::make_shared<const std::string>("for the room"));
  hub.settle();
  EXPECT_EQ(a.results.back().refusal, "room full");
  EXPECT_THAT(third->take(), IsEmpty());
  EXPECT_THAT(desktop->take(), ElementsAre("for the room"));
}

TEST(RoomTableTest, AMemberGoneBeforeItsJoinIsAnsweredIsTakenOutOfTheSharedSet) {
  BrokerHub hub;
  auto broker = std::make_shared<BrokerHub::Broker>(hub, "A");
  Process a(broker);
  a.join(7, "room");  // the member is dropped at once
  hub.settle();
  // An empty result list shows that the join callback never ran for the vanished member.
  EXPECT_THAT(a.results, IsEmpty());
  EXPECT_THAT(hub.sets["room"], IsEmpty());
  EXPECT_EQ(a.table.memberCount(), 0u);
}

TEST(RoomTableTest, WhileTheBrokerIsAwayLocalRoomsKeepWorking) {
  BrokerHub hub;
  // The hub goes down before any join, so every answer comes back immediately.
  hub.up = false;
  auto broker = std::make_shared<BrokerHub::Broker>(hub, "A");
  Process a(broker);
  auto desktop = a.join(1, "room");
  auto phone = a.join(2, "room");
  EXPECT_THAT(desktop->take(), ElementsAre(kJoined1, kPeerJoined));
  EXPECT_THAT(phone->take(), ElementsAre(kJoined2)) << "counted on this process alone";
  a.table.forward(*desktop, std::make_shared<const std::string>("m"));
  EXPECT_THAT(phone->take(), ElementsAre("m"));
  // `published` only counts calls made while the hub is up, so here it must stay zero.
  EXPECT_EQ(broker->published, 0u);
}

// A member that is closed while a frame is delivered to it (it stopped
// reading) leaves its room from within the table's own walk of the room.
class ClosingMember : public RecordingMember {
 public:
  ClosingMember(std::uint64_t id, RoomTable& table) : RecordingMember(id), table_(table) {}
  void deliver(const std::shared_ptr<const std::string>& frame) override {
    RecordingMember::deliver(frame);
    // The first frame is kept, and any later delivery makes the member leave from inside the
    // table's delivery.
    if (frames.size() > 1) table_.leave(*this);
  }

 private:
  RoomTable& table_;
};

TEST(RoomTableTest, AMemberClosedWhileAFrameIsDeliveredLeavesCleanly) {
  BrokerHub hub;
  Process relay(std::make_shared<BrokerHub::Broker>(hub, "A"));
  const auto joinAs = [&](std::shared_ptr<RoomMember> member, const std::string& room) {
    relay.table.join(member, room, [](const RoomTable::JoinResult&) {});
    hub.settle();
  };
  // Closed by a forwarded frame: the sender's room is left empty under it.
  auto slow = std::make_shared<ClosingMember>(1, relay.table);
  auto sender = std::make_shared<RecordingMember>(2);
  joinAs(slow, "room");
  joinAs(sender, "room");
  relay.table.leave(*sender);  // the notice closes `slow`, the room's last member
  // After the nested leaves, neither the room nor any member may remain.
  EXPECT_EQ(relay.table.roomCount(), 0u);
  EXPECT_EQ(relay.table.memberCount(), 0u);

  // Closed by a notice while a newcomer is admitted.
  auto slow2 = std::make_shared<ClosingMember>(3, relay.table);
  joinAs(slow2, "other");
  auto newcomer = std::make_shared<RecordingMember>(4);
  joinAs(newcomer, "other");
  EXPECT_EQ(relay.table.roomOf(*slow2), "");
  EXPECT_EQ(relay.table.roomOf(*newcomer), "other");
  // The newcomer's count of 2 is taken before `slow2` leaves during the peer_joined notice, so a
  // peer_left follows.
  EXPECT_THAT(newcomer->take(), ElementsAre(kJoined2, kPeerLeft));

  // Closed by a frame from the forwarding member's peer.
  auto slow3 = std::make_shared<ClosingMember>(5, relay.table);
  auto talker = std::make_shared<RecordingMember>(6);
  joinAs(slow3, "third");
  joinAs(talker, "third");
  // One filler frame means the forwarded "m" is `slow3`'s second frame, so it leaves during
  // `forward`.
  slow3->frames.clear();
  slow3->frames.push_back("filler");
  EXPECT_TRUE(relay.table.forward(*talker, std::make_shared<const std::string>("m")));
  EXPECT_EQ(relay.table.roomOf(*slow3), "");
  // Leaving inside the forward also removes the member from the shared set.
  EXPECT_THAT(hub.sets["third"], ElementsAre("A:6"));
}

TEST(RoomTableTest, MembersThatJoinedWhileTheBrokerWasAwayAreToldOfEachOtherWhenItIsBack) {
  BrokerHub hub;
  auto brokerA = std::make_shared<BrokerHub::Broker>(hub, "A");
  auto brokerB = std::make_shared<BrokerHub::Broker>(hub, "B");
  Process a(brokerA);
  Process b(brokerB);
  hub.up = false;
  auto desktop = a.join(1, "room");
  auto phone = b.join(1, "room");
  auto alone = a.join(2, "quiet");
  // While the hub is down, each process counts only its own members.
  EXPECT_THAT(desktop->take(), ElementsAre(kJoined1));
  EXPECT_THAT(phone->take(), ElementsAre(kJoined1));
  alone->take();

  hub.up = true;
  // The callback is called directly, with a count of 2 meaning the other process's member is
  // registered.
  brokerB->rejoined("room", 2);  // B is back first and finds A's member registered
  EXPECT_THAT(phone->take(), ElementsAre(kPeerJoined)) << "told by its own process";
  EXPECT_THAT(desktop->take(), ElementsAre(kPeerJoined)) << "told by B's notice";
  brokerA->rejoined("quiet", 1);
  // A count of 1 means nobody is elsewhere, so no notice is sent.
  EXPECT_THAT(alone->take(), IsEmpty()) << "nobody elsewhere";
}

TEST(RoomTableTest, SwitchingRoomsLeavesTheFirst) {
  Process relay(nullptr);
  auto a = relay.join(1, "one");
  auto b = relay.join(2, "one");
  a->take();
  relay.table.join(b, "two", [](const RoomTable::JoinResult&) {});
  // Joining "two" takes b out of "one" first, and "one" stays, since a is still in it.
  EXPECT_THAT(a->take(), ElementsAre(kPeerLeft));
  EXPECT_EQ(relay.table.roomOf(*b), "two");
  EXPECT_EQ(relay.table.roomCount(), 2u);
}

}  // namespace
}  // namespace deskwave::testing
