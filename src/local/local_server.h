#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/activity_table.h"
#include "local/http_framing.h"
#include "local/http_server.h"
#include "local/permission_table.h"
#include "platform/dnssd/service_advertiser.h"
#include "platform/net/tcp_server.h"
#include "platform/runtime/runtime.h"

namespace deskwave {

// The local link: an HTTP/1.1 server for the phone and the hook scripts, one
// request and one JSON answer per connection, advertised by DNS-SD.
class LocalServer final : public HTTPServer, public std::enable_shared_from_this<LocalServer> {
 public:
  static constexpr std::uint16_t kPort = 8765;
  static constexpr const char* kServiceName = "Deskwave";
  static constexpr const char* kServiceType = "_deskwave._tcp";
  // Reads are small until a body is on its way, so idle connections cost little.
  static constexpr std::size_t kHeaderReadChunk = 8192;
  static constexpr std::size_t kReadChunk = 65536;
  static constexpr double kLatePermissionCheck = 1.8;

  struct Options {
    std::uint16_t port = kPort;
    bool loopbackOnly = false;
    double requestTimeout = 30.0;  // seconds to deliver a complete request, and to take its answer
    std::size_t maxConnections = 256;
    double idleTimeout = 10.0;  // seconds a connection may deliver nothing
    std::size_t maxPerSource = 32;
    // Request bodies being received, all connections together.
    std::size_t bodyBudget = 128 * 1024 * 1024;
    // Names of this computer a "Host" header may carry besides IP literals and
    // "localhost"; each also with ".local".
    std::vector<std::string> hostNames;
  };
  using Print = std::function<void(const std::string&)>;

  // `io` runs the sockets; timers and posted hooks use `runtime`. `advertiser`
  // may be null (no DNS-SD). `print` receives the plain status lines (standard
  // output by default).
  static std::shared_ptr<LocalServer> create(Runtime runtime, boost::asio::thread_pool& io,
                                             std::shared_ptr<ServiceAdvertiser> advertiser, Options options,
                                             Print print = {});
  ~LocalServer() override;

  void start() override;
  void stop() override;
  std::optional<std::uint16_t> listeningPort() const override { return port(); }
  void startTurn(const std::string& tab) override;
  void setSuppressed(const std::string& tab, bool on) override;
  void updatePartial(const std::string& tab, const std::optional<std::string>& text) override;
  void setWaiting(std::map<std::string, WallTime> waiting) override { activity_.setWaiting(std::move(waiting)); }
  void filePermission(PermissionEntry entry) override;
  void permClearQuestions() override;
  void answerPermission(const std::string& id, const std::string& decision) override;
  std::string permPollBody() override { return respondPermPoll().body; }
  std::string statusBody() override { return *statusJson(); }
  void setPaused(bool paused) override { paused_.store(paused); }
  void setPhoneAccess(PhoneAccess mode, std::optional<LocalSigningKey> signingKey) override {
    phoneAccess_.set(mode, signingKey);
  }

  // The port listened on, once started.
  std::optional<std::uint16_t> port() const;

  // The endpoint layer: answers one framed request. Runs on connection threads.
  // A request with an empty `peer` comes from this program itself.
  LocalResponse handle(const LocalRequest& request);

  // Connections open now.
  std::size_t openConnections() const;
  // Bytes of request bodies being received now.
  std::size_t bodyBytesInUse() const { return bodyBytes_->load(); }

  PermissionTable& permissions() { return permissions_; }
  ActivityTable& activity() { return activity_; }

 private:
  struct Session;
  // An answer whose body may be shared with other answers (a kept body).
  struct Answer {
    std::string status;
    std::shared_ptr<const std::string> body;
  };
  static Answer shared(LocalResponse response);
  LocalServer(Runtime runtime, boost::asio::thread_pool& io, std::shared_ptr<ServiceAdvertiser> advertiser,
              Options options, Print print);

  void accept(std::shared_ptr<TcpConnection> connection);
  void readMore(std::shared_ptr<Session> session);
  Answer answer(const LocalRequest& request);
  void respond(const std::shared_ptr<Session>& session, const Answer& answer);
  void armIdleTimer(const std::shared_ptr<Session>& session);
  // Closes `connection` after `seconds` unless the returned task is cancelled.
  TaskHandle closeAfter(const std::shared_ptr<TcpConnection>& connection, double seconds);
  // Reserves the declared body in the budget; false when it does not fit.
  bool reserveBody(Session& session, long long declared);
  // A refusal for a request this link must not serve, else nullopt.
  std::optional<LocalResponse> refusal(const LocalRequest& request) const;
  bool namesThisComputer(std::string_view host) const;
  // Logs a refusal; of one kind at most one line a minute, so a flood cannot fill the log.
  void logRefusal(const std::string& kind, const std::string& what);

  LocalResponse respondWithTabs();
  Answer respondWithResponses();
  LocalResponse respondPermPoll();
  // The "/status" body, built again only after the activity table changed.
  std::shared_ptr<const std::string> statusJson();
  LocalResponse respondPermResult(const std::string& path);
  LocalResponse processBody(const std::string& body, const std::string& path);
  // Runs `work` on the main thread while the server exists.
  void postToMain(std::function<void(LocalServer&)> work);

  Runtime runtime_;
  boost::asio::thread_pool& io_;
  std::shared_ptr<ServiceAdvertiser> advertiser_;
  Options options_;
  Print print_;
  PermissionTable permissions_;
  ActivityTable activity_;
  std::mutex statusMutex_;
  std::uint64_t statusVersion_ = 0;  // the table's version `status_` shows
  std::shared_ptr<const std::string> status_;
  std::atomic<bool> paused_{false};
  PhoneAccessGate phoneAccess_;
  struct RefusalLog {
    std::optional<MonoTime> last;
    std::size_t unlogged = 0;
  };
  std::mutex refusalMutex_;
  std::map<std::string, RefusalLog> refusals_;
  std::shared_ptr<std::atomic<std::size_t>> bodyBytes_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable std::mutex listenerMutex_;
  std::shared_ptr<TcpServer> listener_;
};

}  // namespace deskwave
