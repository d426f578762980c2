// The private control channel: a Unix socket server answering one line per
// connection, and the blocking client that asks it.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>

#include "platform/net/unix_socket_client.h"
#include "platform/net/unix_socket_server.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Outcome = UnixSocketAnswer::Outcome;
using namespace std::chrono_literals;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

bool isSocket(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class UnixSocketTest : public ::testing::Test {
 protected:
  // A server that answers "echo: <request>", except that it never answers "silent".
  std::shared_ptr<UnixSocketServer> listen(std::string& error, UnixSocketServer::Options options = {}) {
    return UnixSocketServer::listen(
        pool, socket,
        [this](std::string request, UnixSocketServer::Reply reply) {
          std::unique_lock lock(mutex);
          requests.push_back(request);
          if (request == "silent") {
            held.push_back(std::move(reply));
            return;
          }
          lock.unlock();
          reply("echo: " + request);
        },
        error, options);
  }

  std::shared_ptr<UnixSocketServer> listen() {
    std::string error;
    auto server = listen(error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // Leaves a socket file behind as a process that died would.
  void leaveStaleSocket() {
    fs::create_directories(socket.parent_path());
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor dead(io);
    dead.open();
    dead.bind(boost::asio::local::stream_protocol::endpoint(socket.string()));
    dead.close();
    ASSERT_TRUE(isSocket(socket));
  }

  TempHome home;
  fs::path socket = home.path() / "run" / "deskwave" / "control.sock";
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<UnixSocketServer::Reply> held;  // replies never given
  // Last, so that its threads are gone before what they touch.
  boost::asio::thread_pool pool{2};
};

TEST_F(UnixSocketTest, AnswersOneLinePerConnectionFromAPrivateSocket) {
  auto server = listen();
  ASSERT_TRUE(server);
  EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
  EXPECT_EQ(modeOf(socket), 0600u);

  for (const std::string request : {R"({"request":"status"})", "second", ""}) {
    const auto answer = askUnixSocket(socket, request, 10s);
    EXPECT_EQ(answer.outcome, Outcome::answered) << answer.error;
    EXPECT_EQ(answer.line, "echo: " + request);
  }
}

TEST_F(UnixSocketTest, AFolderOpenToOthersIsClosedBeforeTheSocketGoesIn) {
  fs::create_directories(socket.parent_path());
  fs::permissions(socket.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  auto server = listen();
  ASSERT_TRUE(server);
  EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
}

TEST_F(UnixSocketTest, ASocketLeftByADeadProcessIsReplaced) {
  leaveStaleSocket();
  EXPECT_EQ(askUnixSocket(socket, "anyone?", 10s).outcome, Outcome::nobody);
  auto server = listen();
  ASSERT_TRUE(server);
  EXPECT_EQ(askUnixSocket(socket, "now", 10s).line, "echo: now");
}

TEST_F(UnixSocketTest, ALiveServerIsNeverTakenOver) {
  auto first = listen();
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(listen(error));
  EXPECT_THAT(error, HasSubstr("already answers"));
  EXPECT_EQ(askUnixSocket(socket, "still", 10s).line, "echo: still") << "the first one keeps its socket";

  // Something else in the socket's place is not removed either. Stopped
  // first: a connection's handler on the pool may still hold the server, so
  // letting it go may leave its socket file in place a moment longer.
  first->stop();
  first.reset();
  fs::create_directories(socket);
  EXPECT_FALSE(listen(error));
  EXPECT_THAT(error, HasSubstr("not a socket"));
  EXPECT_TRUE(fs::is_directory(socket));
}

TEST_F(UnixSocketTest, StoppingRemovesTheSocketButNotANewerOnesFile) {
  auto server = listen();
  ASSERT_TRUE(server);
  server->stop();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(askUnixSocket(socket, "gone?", 10s).outcome, Outcome::nobody);

  // A server whose file was replaced by a newer server's leaves that file alone.
  auto older = listen();
  ASSERT_TRUE(older);
  fs::remove(socket);
  auto newer = listen();
  ASSERT_TRUE(newer);
  older.reset();
  EXPECT_EQ(askUnixSocket(socket, "newer", 10s).line, "echo: newer");
  newer.reset();

  // Also once its pool has stopped, as at the program's end.
  boost::asio::thread_pool own(1);
  std::string error;
  auto last = UnixSocketServer::listen(
      own, socket, [](std::string, UnixSocketServer::Reply) {}, error);
  ASSERT_TRUE(last) << error;
  own.stop();
  own.join();
  last.reset();
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(UnixSocketTest, TheClientGivesUpOnAServerThatNeverAnswers) {
  auto server = listen();
  ASSERT_TRUE(server);
  const auto answer = askUnixSocket(socket, "silent", 200ms);
  EXPECT_EQ(answer.outcome, Outcome::timedOut);
  EXPECT_TRUE(answer.line.empty());
  server->stop();
}

TEST_F(UnixSocketTest, AConnectionThatSendsNoWholeLineIsClosed) {
  UnixSocketServer::Options options;
  options.maxRequestBytes = 16;
  options.connectionTimeout = 0.2;
  std::string error;
  auto server = listen(error, options);
  ASSERT_TRUE(server) << error;
  // Too long for the limit: closed without an answer, the handler never called.
  EXPECT_EQ(askUnixSocket(socket, std::string(64, 'x'), 10s).outcome, Outcome::failed);
  // A client that never ends its line is closed once the connection's time is up.
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket idle(io);
  idle.connect(boost::asio::local::stream_protocol::endpoint(socket.string()));
  boost::asio::write(idle, boost::asio::buffer(std::string("no line end")));
  char byte = 0;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(requests.empty());
}

TEST_F(UnixSocketTest, NobodyAnswersWhereThereIsNoSocket) {
  const auto answer = askUnixSocket(home.path() / "nothing-here.sock", "hello", 10s);
  EXPECT_EQ(answer.outcome, Outcome::nobody);
  const auto tooLong = askUnixSocket(home.path() / std::string(200, 'a'), "hello", 10s);
  EXPECT_EQ(tooLong.outcome, Outcome::failed);
  EXPECT_THAT(tooLong.error, HasSubstr("too long"));
}

}  // namespace
}  // namespace deskwave::testing
