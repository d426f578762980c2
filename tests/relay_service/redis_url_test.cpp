/*
 * Table-driven checks of RedisUrl::parse. The valid table gives, for each URL, the expected scheme
 * flag, host, port, optional credentials, database and the host:port text from where(). The
 * invalid table pairs each input with a phrase that the std::invalid_argument message has to
 * contain.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "redis_url.h"

namespace deskwave::relay {
namespace {

struct Good {
  const char* text;
  bool tls;
  const char* host;
  std::uint16_t port;
  // A null user or password means the parsed optional is expected to be empty.
  const char* user;      // nullptr: none
  const char* password;  // nullptr: none
  int database;
  const char* where;
};

TEST(RedisUrlTest, ReadsEveryPart) {
  // The cases show the defaults: port 6379 and database 0 when omitted, and a trailing '/' still
  // means database 0. Brackets are stripped from an IPv6 host but come back in where().
  const Good cases[] = {
      {"redis://localhost", false, "localhost", 6379, nullptr, nullptr, 0, "localhost:6379"},
      {"redis://10.0.0.5:7000", false, "10.0.0.5", 7000, nullptr, nullptr, 0, "10.0.0.5:7000"},
      {"rediss://cache.example.com:6380/2", true, "cache.example.com", 6380, nullptr, nullptr, 2,
       "cache.example.com:6380"},
      {"redis://:s3cret@host/", false, "host", 6379, nullptr, "s3cret", 0, "host:6379"},
      {"redis://alice:pw@host:1/15", false, "host", 1, "alice", "pw", 15, "host:1"},
      {"redis://[::1]", false, "::1", 6379, nullptr, nullptr, 0, "[::1]:6379"},
      {"rediss://u:p@[2001:db8::7]:6390/1", true, "2001:db8::7", 6390, "u", "p", 1, "[2001:db8::7]:6390"},
      // Percent-encoded credentials, and an '@' left unencoded in the password.
      {"redis://us%40er:p%3Aw%2Fd@h", false, "h", 6379, "us@er", "p:w/d", 0, "h:6379"},
      {"redis://:a@b@h:9", false, "h", 9, nullptr, "a@b", 0, "h:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = RedisUrl::parse(c.text);
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.user.has_value(), c.user != nullptr);
    if (c.user) EXPECT_EQ(*url.user, c.user);
    EXPECT_EQ(url.password.has_value(), c.password != nullptr);
    if (c.password) EXPECT_EQ(*url.password, c.password);
    EXPECT_EQ(url.database, c.database);
    EXPECT_EQ(url.where(), c.where);
    // Only one case uses "pw" as its password, but the check shows that where() never includes
    // credentials.
    EXPECT_EQ(url.where().find("pw"), std::string::npos);
  }
}

TEST(RedisUrlTest, RefusesAnythingElseSayingWhy) {
  // These cases show the rules: the scheme is lower-case only, the port must be a number from 1 to
  // 65535, a user needs a non-empty password, and a bare IPv6 address must be in brackets.
  const std::pair<const char*, const char*> cases[] = {
      {"", "must start with redis://"},
      {"http://host", "must start with redis://"},
      {"REDIS://host", "must start with redis://"},
      {"redis://", "host is missing"},
      {"redis://:6379", "host is missing"},
      {"redis://host:", "port is empty"},
      {"redis://host:0", "port '0'"},
      {"redis://host:65536", "port '65536'"},
      {"redis://host:12ab", "port '12ab'"},
      {"redis://host/x", "database 'x'"},
      {"redis://host/-1", "database '-1'"},
      {"redis://::1:6379", "must be written in brackets"},
      {"redis://[::1", "closing ']'"},
      {"redis://[::1]x", "after the IPv6 address"},
      {"redis://[host]", "only an IPv6 address"},
      {"redis://user@host", "USER:PASSWORD"},
      {"redis://user:@host", "password is empty"},
      {"redis://:p%zzq@host", "'%'"},
      {"redis://host?db=1", "query"},
      {"redis://ho st", "is not valid"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    // Any exception other than std::invalid_argument escapes the loop and fails the test as well.
    try {
      RedisUrl::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace deskwave::relay
