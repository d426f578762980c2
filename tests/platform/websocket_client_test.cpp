// The Beast WebSocket client on a connection that has already failed, and on
// one whose peer stops reading.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/net/websocket_client.h"

namespace deskwave {
namespace {

// Sends after the failure must fail too, not wait for a connection that will
// never come (a caller blocked on the completion would hang for good).
TEST(WebSocketClientTest, SendsAfterTheConnectionFailedCompleteWithTheFailure) {
  boost::asio::thread_pool pool(1);
  auto client = makeBeastWebSocketClient(pool);
  auto task = client->open("ws://127.0.0.1:9/");  // the discard port: refused on loopback

  std::promise<std::string> ended;
  task->receive(
      [&ended](std::optional<WebSocketFrame> frame, std::string error) { ended.set_value(frame ? "a frame" : error); });
  auto endedFuture = ended.get_future();
  ASSERT_EQ(endedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto why = endedFuture.get();
  EXPECT_NE(why, "a frame");

  std::promise<std::optional<std::string>> sent, pinged;
  task->sendText("hello", [&sent](std::optional<std::string> error) { sent.set_value(error); });
  task->sendPing([&pinged](std::optional<std::string> error) { pinged.set_value(error); });
  auto sentFuture = sent.get_future();
  auto pingedFuture = pinged.get_future();
  ASSERT_EQ(sentFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the send never completed";
  ASSERT_EQ(pingedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the ping never completed";
  EXPECT_EQ(sentFuture.get(), why);
  EXPECT_EQ(pingedFuture.get(), why);
  task->cancel(1006);
  pool.join();
}

// wss:// connections trust the extra CA file named by DESKWAVE_CA_BUNDLE, as
// HTTPS does: one that cannot be read is a clear failure, not a silent skip.
TEST(WebSocketClientTest, WssReadsTheCaBundleNamedByTheEnvironment) {
  boost::asio::thread_pool pool(1);
  auto client = makeBeastWebSocketClient(pool);
  ::setenv("DESKWAVE_CA_BUNDLE", "/nonexistent/ca.pem", 1);
  auto task = client->open("wss://127.0.0.1:9/");
  ::unsetenv("DESKWAVE_CA_BUNDLE");
  std::promise<std::optional<std::string>> sent;
  task->sendText("hello", [&sent](std::optional<std::string> error) { sent.set_value(error); });
  auto sentFuture = sent.get_future();
  ASSERT_EQ(sentFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto error = sentFuture.get();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("cannot read the CA bundle /nonexistent/ca.pem"), std::string::npos) << *error;
  task->cancel(1006);
  pool.join();
}

// A WebSocket server on loopback that accepts one connection, completes the
// handshake and then never reads: whatever the client writes stays in flight.
class DeafServer {
 public:
  DeafServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::beast::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      ws_.emplace(std::move(socket));
      ws_->accept(ec);
      accepted_.set_value(!ec);
    });
  }
  ~DeafServer() {
    thread_.join();
    if (ws_) boost::beast::get_lowest_layer(*ws_).close();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  bool accepted() {
    auto f = accepted_.get_future();
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready && f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::promise<bool> accepted_;
  std::thread thread_;
};

// A client connected to a DeafServer, with its first message through.
struct DeafConnection {
  DeafServer server;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<WebSocketClient> client = makeBeastWebSocketClient(pool);
  std::shared_ptr<WebSocketTask> task = client->open(server.url());

  ::testing::AssertionResult open() {
    std::promise<std::optional<std::string>> first;
    task->sendText("hello", [&first](std::optional<std::string> error) { first.set_value(error); });
    auto f = first.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return ::testing::AssertionFailure() << "never opened";
    if (auto error = f.get()) return ::testing::AssertionFailure() << *error;
    if (!server.accepted()) return ::testing::AssertionFailure() << "the server did not accept";
    return ::testing::AssertionSuccess();
  }
  ~DeafConnection() {
    if (task) task->cancel(1006);
    task.reset();
    pool.join();
  }
};

// A connection that fails while a large message is being written must complete
// that write once, with the failure, and fail what waits behind it.
TEST(WebSocketClientTest, AFailureDuringAWriteCompletesItOnceWithTheFailure) {
  DeafConnection c;
  ASSERT_TRUE(c.open());
  // More than loopback socket buffers hold: it stays in flight against a deaf peer.
  std::mutex mutex;
  std::vector<std::optional<std::string>> bigResults;
  c.task->sendText(std::string(8 * 1024 * 1024, 'x'), [&](std::optional<std::string> error) {
    std::lock_guard lock(mutex);
    bigResults.push_back(error);
  });
  std::promise<std::optional<std::string>> queuedAfter;
  c.task->sendText("small", [&queuedAfter](std::optional<std::string> error) { queuedAfter.set_value(error); });
  // The connection's strand starts the large write before it runs the cancel.
  c.task->cancel(1006);
  auto queuedFuture = queuedAfter.get_future();
  ASSERT_EQ(queuedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(queuedFuture.get(), std::optional<std::string>("cancelled"));

  c.task.reset();
  c.pool.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(bigResults.size(), 1u) << "the write in flight must complete exactly once";
  EXPECT_TRUE(bigResults.front().has_value()) << "a write cut off by the failure cannot report success";
}

// Text for a peer that stopped reading is held up to a bound in bytes; beyond
// it a send fails at once instead of growing the queue.
TEST(WebSocketClientTest, QueuedTextIsBoundedInBytes) {
  DeafConnection c;
  ASSERT_TRUE(c.open());
  c.task->sendText(std::string(kMaxQueuedBytes / 2 + 1, 'x'), nullptr);
  std::promise<std::optional<std::string>> over;
  c.task->sendText(std::string(kMaxQueuedBytes / 2, 'y'),
                   [&over](std::optional<std::string> error) { over.set_value(error); });
  auto overFuture = over.get_future();
  ASSERT_EQ(overFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(overFuture.get(), std::optional<std::string>("send queue full"));
}

}  // namespace
}  // namespace deskwave
