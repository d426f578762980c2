/*
 * Tests the relay service's admission limits. These cover how peer addresses become counting keys,
 * connection slots capped both in total and per key and freed when their holder goes, per-key
 * token buckets kept in a bounded table, and a bounded throttle for repeated log lines.
 */
#include "connection_limits.h"

#include <gmock/gmock.h>

#include <vector>

namespace deskwave::relay {
namespace {

using namespace std::chrono_literals;

TEST(AddressKeyTest, CountsIpv4ByAddressAndIpv6ByItsNetwork) {
  struct Case {
    const char* address;
    const char* key;
  };
  // An IPv4-mapped address counts as plain IPv4, and every IPv6 address counts under its /64
  // network, so all addresses in one /64 share a key.
  for (const auto& c : std::vector<Case>{
           {"192.0.2.7", "192.0.2.7"},
           {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 arriving on an IPv6 socket counts as itself
           {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
           {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
       })
    EXPECT_EQ(addressKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
}

TEST(ConnectionCountsTest, LimitsInAllAndPerAddressAndFreesSlotsWhenTheyEnd) {
  // Three connections in all and two per address: a third from "a" is refused as per_address, and
  // "c" after "b" is refused as total.
  ConnectionCounts counts(3, 2);
  std::string refusal;
  auto a1 = counts.admit("a", refusal);
  auto a2 = counts.admit("a", refusal);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(counts.admit("a", refusal));
  EXPECT_EQ(refusal, "per_address");
  auto b1 = counts.admit("b", refusal);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(counts.admit("c", refusal));
  EXPECT_EQ(refusal, "total");

  // A slot moved on (to the WebSocket member) still counts once.
  ConnectionCounts::Slot moved = std::move(*a1);
  // Resetting the optional that held the moved-from slot frees nothing; only clearing the slot
  // that took it over lowers the count for "a".
  a1.reset();
  EXPECT_EQ(counts.from("a"), 2u);
  moved = ConnectionCounts::Slot();
  EXPECT_EQ(counts.from("a"), 1u);
  EXPECT_EQ(counts.total(), 2u);
  EXPECT_TRUE(counts.admit("c", refusal)) << "the freed slot is taken again";
}

TEST(KeyedRateTest, EachKeyHasItsOwnBurstAndRefills) {
  KeyedRate rate(1, 3, 4);
  const auto t0 = Clock::time_point{} + 100s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("flood", t0));
  EXPECT_FALSE(rate.take("flood", t0));
  EXPECT_TRUE(rate.take("other", t0)) << "another address has its own bucket";
  EXPECT_FALSE(rate.take("flood", t0 + 500ms));
  EXPECT_TRUE(rate.take("flood", t0 + 1s));

  // A full table forgets the refilled bucket ("other"), not the emptied one.
  for (const char* key : {"x", "y"}) EXPECT_TRUE(rate.take(key, t0 + 1s));
  // The table holds four keys, so "z" must evict one. "other" has refilled to full and is
  // forgotten, while "flood" keeps its emptied bucket and is still refused.
  EXPECT_TRUE(rate.take("z", t0 + 1s));
  EXPECT_EQ(rate.size(), 4u);
  EXPECT_FALSE(rate.take("flood", t0 + 1s));
}

TEST(LogThrottleTest, OneLinePerKeyPerInterval) {
  LogThrottle throttle(60s, 2);
  const auto t0 = Clock::time_point{} + 100s;
  EXPECT_TRUE(throttle.due("a", t0));
  EXPECT_FALSE(throttle.due("a", t0 + 59s));
  EXPECT_TRUE(throttle.due("b", t0));
  EXPECT_FALSE(throttle.due("c", t0 + 1s)) << "the table is full of recent keys";
  EXPECT_TRUE(throttle.due("a", t0 + 60s));
  EXPECT_TRUE(throttle.due("c", t0 + 61s)) << "expired keys make room";
}

}  // namespace
}  // namespace deskwave::relay
