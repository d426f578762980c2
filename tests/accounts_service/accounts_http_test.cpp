// The HTTP shell and the password workers in this process, on a loopback port:
// a flood of sign-ups waits for the workers while a sign-in is still answered,
// and the shell's limits hold against large, many and failing connections.

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "account_service.h"
#include "accounts_http_server.h"
#include "platform/net/accept_backoff.h"
#include "platform/runtime/virtual_time.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using namespace deskwave::accounts;
using Json = nlohmann::json;

// Only sign-ups with this password block in the test hasher, so the owner's sign-in and its hash
// never wait on the gate.
const std::string kPassword = "Correct-horse-9";
const std::string kFloodPassword = "Flood-pass-1234";

// Holds every hash of the flood's password until opened.
class Gate {
 public:
  // The count rises and is announced before blocking, so a caller in holding() wakes as soon as
  // this worker is parked.
  void waitOpen() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Opening is one-way: nothing closes the gate again, so every later waitOpen() returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (10 s at most) until `count` workers are held.
  bool holding(int count) {
    std::unique_lock lock(mutex_);
    // Returns false after the timeout instead of hanging, so an ASSERT on it fails the test
    // cleanly.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only ever incremented, so holding(n) counts every caller that has entered waitOpen(),
  // including ones already released.
  int waiting_ = 0;
  bool open_ = false;
};

// Content-Length is the byte size of the dumped JSON, and Connection: close asks for one reply per
// connection.
std::string cognitoPost(const std::string& action, const Json& body) {
  const auto text = body.dump();
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Target: AWSCognitoIdentityProviderService." + action +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

Json signUpBody(const std::string& user, const std::string& password) {
  return {{"ClientId", "c"},
          {"Username", user},
          {"Password", password},
          {"UserAttributes", Json::array({{{"Name", "email"}, {"Value", user + "@example.com"}}})}};
}

// With exceptions off, a body that is not JSON parses to a discarded value, so the checks below
// fail rather than throw.
Json answerOf(const std::string& raw) { return Json::parse(parseResponse(raw).body, nullptr, false); }

TEST(AccountsHttpTest, ASignInIsAnsweredWhileAFloodOfSignUpsWaitsForTheWorkers) {
  TempHome home;
  auto store = AccountStore::open(home.path() / "accounts.sqlite3");
  // The owner's hash uses 1000 iterations, the same count config.passwordIterations sets for the
  // service.
  ASSERT_TRUE(store->insert({"sub-owner", "u-owner", "owner@example.com", true, hashPassword(kPassword, 1000), 0}));
  boost::asio::io_context io;
  Gate gate;
  // The completion callback posts each done onto io, so replies are finished on the serving
  // thread.
  PasswordWorkerPool workers(2, 2, [&io](std::function<void()> done) { boost::asio::post(io, std::move(done)); });
  ServiceConfig config;
  config.passwordIterations = 1000;
  PasswordHasher hasher;
  hasher.hash = [&gate](std::string_view password, int iterations) {
    if (password == kFloodPassword) gate.waitOpen();
    return hashPassword(password, iterations);
  };
  AccountService service(*store, TokenSigner(Bytes(32, 1)), VirtualTime::create()->clock(), config, workers, {},
                         hasher);
  // Port 0 lets the system choose a free port, which port() then reports.
  auto server = std::make_unique<AccountsHttpServer>(
      io, "127.0.0.1", 0,
      [&](std::string_view action, std::string_view body, const std::string& source, AccountsHttpServer::Reply reply) {
        service.handle(action, body, source, std::move(reply));
      },
      nullptr);
  const auto port = server->port();
  // The work guard keeps run() from returning while no request is pending; only io.stop() ends
  // this thread.
  std::thread serving([&io] {
    auto guard = boost::asio::make_work_guard(io);
    io.run();
  });

  // One sign-up holds a worker (sign-ups never take both); two more wait in their queue.
  std::vector<std::future<std::string>> flood;
  const auto floodOne = [&](int i) {
    // launch::async gives each sign-up its own thread, so each exchange blocks on its own until
    // the gate opens.
    return std::async(std::launch::async, [port, i] {
      return deskwave::testing::exchange(port, cognitoPost("SignUp",
                                                           signUpBody("u-flood" + std::to_string(i), kFloodPassword)));
    });
  };
  flood.push_back(floodOne(0));
  // Waiting until the first sign-up is parked in the hasher fixes the order: it holds the worker,
  // and the next two can only queue.
  ASSERT_TRUE(gate.holding(1));
  flood.push_back(floodOne(1));
  flood.push_back(floodOne(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The two sign-ups reach the queue on other threads, so this polls with a deadline instead of
  // checking once.
  while (workers.waiting(PasswordLane::signUp) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(workers.waiting(PasswordLane::signUp), 2u);

  // The next sign-up finds the queue full and is answered at once.
  const auto busy =
      answerOf(deskwave::testing::exchange(port, cognitoPost("SignUp", signUpBody("u-flood3", kFloodPassword))));
  EXPECT_EQ(busy["__type"], "TooManyRequestsException") << busy;
  EXPECT_EQ(busy["message"], "The service is busy, please try again in a moment.");

  // The owner signs in meanwhile, on the worker the sign-ups leave free.
  const auto signIn = answerOf(deskwave::testing::exchange(
      port, cognitoPost("InitiateAuth", {{"ClientId", "c"},
                                         {"AuthFlow", "USER_PASSWORD_AUTH"},
                                         {"AuthParameters", {{"USERNAME", "u-owner"}, {"PASSWORD", kPassword}}}})));
  EXPECT_TRUE(signIn.contains("AuthenticationResult")) << signIn;
  // A zero wait that times out shows no sign-up was answered yet, so the sign-in was not served
  // behind them.
  for (auto& f : flood) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate.open();
  for (auto& f : flood) EXPECT_EQ(answerOf(f.get())["UserConfirmed"], false);
  // The server is destroyed on the io thread, which runs its handlers, and stopping io lets run()
  // return so join() completes.
  boost::asio::post(io, [&] {
    server.reset();
    io.stop();
  });
  serving.join();
}

TEST(PasswordWorkerPoolTest, AccountWorkGoesFirstAndEachLaneIsBounded) {
  Gate gate;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::string> order;
  // done runs inline on the worker, so order records completions as the worker finishes them.
  PasswordWorkerPool pool(1, 2, [&](std::function<void()> done) { done(); });
  const auto job = [&](const std::string& name, bool held = false) {
    // name and held are copied because the job runs after job() returns; mutex, order and gate
    // outlive the pool's work here.
    return [&, name, held] {
      if (held) gate.waitOpen();
      std::lock_guard lock(mutex);
      order.push_back(name);
      finished.notify_all();
    };
  };
  ASSERT_TRUE(pool.submit(PasswordLane::signUp, job("s0", true), [] {}));
  ASSERT_TRUE(gate.holding(1));
  EXPECT_TRUE(pool.submit(PasswordLane::signUp, job("s1"), [] {}));
  EXPECT_TRUE(pool.submit(PasswordLane::signUp, job("s2"), [] {}));
  // s0 runs while s1 and s2 fill this lane's two places, so a fourth sign-up is refused.
  EXPECT_FALSE(pool.submit(PasswordLane::signUp, job("s3"), [] {})) << "its queue is full";
  EXPECT_TRUE(pool.submit(PasswordLane::account, job("a0"), [] {})) << "the other lane has room";
  gate.open();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 4; }));
  // a0 was submitted after s1 and s2 yet runs right after s0, so account work is taken first once
  // the worker is free.
  EXPECT_THAT(order, ::testing::ElementsAre("s0", "a0", "s1", "s2"));
}

TEST(AcceptBackoffTest, PausesDoubleToASecondAndEachEpisodeIsReportedOnce) {
  AcceptBackoff backoff;
  const std::vector<double> pauses = {0.1, 0.2, 0.4, 0.8, 1, 1};
  for (int episode = 0; episode < 2; ++episode) {
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      const auto step = backoff.failed();
      EXPECT_DOUBLE_EQ(step.pause.count(), pauses[i]);
      EXPECT_EQ(step.startsEpisode, i == 0);
    }
    // The first success reports the episode's six failures and resets; a second success reports
    // zero, and the next episode starts again at 0.1 s.
    EXPECT_EQ(backoff.succeeded(), pauses.size());
    EXPECT_EQ(backoff.succeeded(), 0u);
  }
}

TEST(ClientAddressKeyTest, IPv4AsIsIPv6ByItsNetwork) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  // IPv4-mapped addresses reduce to IPv4, IPv6 addresses to their /64 network, and unparsable text
  // comes back unchanged.
  for (const auto& [address, key] : cases) EXPECT_EQ(clientAddressKey(address), key) << address;
}

}  // namespace
}  // namespace deskwave::testing
