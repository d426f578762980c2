#include "platform/net/tcp_server.h"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

// A server that answers every connection's first bytes with "ok" and keeps the
// connections it has been given, so a test can see which ones it closed.
class TcpServerTest : public ::testing::Test {
 protected:
  void listen(TcpServer::Options options) {
    options.loopbackOnly = true;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      logged.push_back(line);
    };
    std::string error;
    server = TcpServer::listen(
        pool, options, [](std::shared_ptr<TcpConnection> connection) { answer(connection); }, error);
    ASSERT_TRUE(server) << error;
  }

  static void answer(const std::shared_ptr<TcpConnection>& connection) {
    connection->read(64, [connection](const std::string&, bool peerDone) {
      if (peerDone) return connection->close();
      connection->write("ok from " + connection->peerAddress(), [connection] { connection->close(); });
    });
  }

  template <class Condition>
  static bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::string ask(const std::string& source = "") {
    RawConnection client(server->port(), source);
    client.send("hello");
    return client.readAll();
  }

  boost::asio::thread_pool pool{2};
  std::shared_ptr<TcpServer> server;
  std::mutex mutex;
  std::vector<std::string> logged;
};

TEST_F(TcpServerTest, WhenEverySlotIsTakenTheConnectionIdleTheLongestMakesRoom) {
  TcpServer::Options options;
  options.maxConnections = 4;
  options.evictionGrace = 0.05;
  listen(options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.reserve(4);
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(server->port()));
  ASSERT_TRUE(waitUntil([&] { return server->openConnections() == 4; }));
  // None has sent a byte: the first accepted is the one idle the longest.

  EXPECT_EQ(ask(), "ok from 127.0.0.1") << "a new client is served instead of waiting in the backlog";
  EXPECT_TRUE(idle[0]->closedWithin(5));
  EXPECT_LE(server->openConnections(), 4u);
}

TEST_F(TcpServerTest, OneClientAddressHoldsAtMostItsShareOfTheSlots) {
  TcpServer::Options options;
  options.maxPerSource = 3;
  options.limitLoopbackPerSource = true;
  listen(options);
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected());
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flood[i]->closedWithin(5)) << "the oldest give way, " << i;
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(flood[i]->closedWithin(0.05)) << i;
  EXPECT_EQ(ask("127.0.0.3"), "ok from 127.0.0.3") << "another address is not affected";
  EXPECT_EQ(ask("127.0.0.2"), "ok from 127.0.0.2") << "the busy address itself is still served";
}

TEST_F(TcpServerTest, OutOfDescriptorsItPausesAcceptingSaysSoOnceAndServesAgainAfterwards) {
#ifdef DESKWAVE_SANITIZED_BUILD
  // The undefined-behaviour sanitizer checks a virtual call by reading the
  // object's type through a pipe the first time it meets that type; with every
  // descriptor taken it cannot, reports valid objects as broken and stops. The
  // plain build runs this test.
  GTEST_SKIP() << "the sanitizers need free file descriptors";
#endif
  listen({});
  // Taken while descriptors are free: the undefined-behaviour sanitizer needs
  // one to check a virtual call the first time it sees it.
  const auto port = server->port();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t inUse = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++inUse;
  rlimit tight = saved;
  tight.rlim_cur = inUse + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every descriptor is taken but one, for the client: the server's accept has none.
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  RawConnection client(port);
  ASSERT_TRUE(client.connected());
  client.send("hello");
  const bool saidSo = waitUntil([&] {
    std::lock_guard lock(mutex);
    return !logged.empty();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several failed attempts
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(saidSo);
  EXPECT_EQ(client.readAll(), "ok from 127.0.0.1") << "served once descriptors are free";
  std::lock_guard lock(mutex);
  ASSERT_EQ(logged.size(), 1u) << "one line for the whole episode";
  EXPECT_THAT(logged[0], ::testing::StartsWith("accept failed: "));
}

}  // namespace
}  // namespace deskwave::testing
