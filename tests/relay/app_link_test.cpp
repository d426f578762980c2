#include "relay/app_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deskwave {
namespace {

TEST(AppLinkTest, TheRelaysOriginServesTheAppAndTheSecretGoesInTheFragment) {
  struct Case {
    std::string relay, expected;
  };
  const std::string secret = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  const std::vector<Case> cases = {
      {"wss://relay.example.com", "https://relay.example.com/app/#pair=" + secret},
      {"ws://127.0.0.1:8080", "http://127.0.0.1:8080/app/#pair=" + secret},
      // The scheme's own port is left out; any other is kept, also when it is the other scheme's.
      {"wss://relay.example.com:443", "https://relay.example.com/app/#pair=" + secret},
      {"ws://relay.example.com:80/", "http://relay.example.com/app/#pair=" + secret},
      {"wss://relay.example.com:80", "https://relay.example.com:80/app/#pair=" + secret},
      {"ws://relay.example.com:443", "http://relay.example.com:443/app/#pair=" + secret},
      {"wss://relay.example.com:8443/ws?client=desktop", "https://relay.example.com:8443/app/#pair=" + secret},
      {"ws://[fd00::5]:8080/relay/", "http://[fd00::5]:8080/app/#pair=" + secret},
      {"https://relay.example.com/", "https://relay.example.com/app/#pair=" + secret},
  };
  for (const auto& c : cases) EXPECT_EQ(appLinkFor(c.relay, secret), c.expected) << c.relay;
}

TEST(AppLinkTest, EverySecretCharacterOutsideTheUnreservedOnesIsEscaped) {
  struct Case {
    std::string secret, encoded;
  };
  const std::vector<Case> cases = {
      {"Az09-._~", "Az09-._~"},
      {"Blue Heron 4711", "Blue%20Heron%204711"},
      // What a fragment, a query or a form decoder would cut or change.
      {"a#b&c=d+e/f?g%h", "a%23b%26c%3Dd%2Be%2Ff%3Fg%25h"},
      {"\"'<>\\^`{|}", "%22%27%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA4\xE2\x9C\x93", "%C3%A4%E2%9C%93"},  // "ä✓": each UTF-8 byte
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.secret), c.encoded) << c.secret;
    EXPECT_EQ(appLinkFor("wss://r.example", c.secret), "https://r.example/app/#pair=" + c.encoded) << c.secret;
  }
}

TEST(AppLinkTest, NoLinkWithoutAUsableRelayAddress) {
  for (const auto& relay :
       {"", "relay.example.com", "ftp://relay.example.com", "wss://", "ws://host:port", "ws://[fd00::5"})
    EXPECT_EQ(appLinkFor(relay, "secret"), std::nullopt) << relay;
}

}  // namespace
}  // namespace deskwave
