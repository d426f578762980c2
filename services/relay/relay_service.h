#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "classifier.h"
#include "event_log.h"
#include "room_broker.h"
#include "tls_context.h"

namespace boost::asio {
class io_context;
}

namespace deskwave::relay {

struct Limits {
  std::size_t maxFrameBytes = 1024 * 1024;
  std::size_t maxMembersPerRoom = 8;
  std::size_t maxRooms = 10000;
  double joinTimeoutSeconds = 10;                         // a connection that has not joined by then is closed
  double messagesPerSecond = 20;                          // sustained rate per connection
  double messageBurst = 60;                               // messages a connection may send at once
  std::size_t maxQueuedFrames = 512;                      // a member that reads slower than this is dropped
  std::size_t maxQueuedBytesPerMember = 4 * 1024 * 1024;  // likewise, in bytes waiting to be written to it
  std::size_t maxQueuedBytes = 512 * 1024 * 1024;         // all members together; past it the largest holder is closed
  std::size_t maxConnections = 50000;                     // open TCP connections; beyond, new ones are closed at once
  std::size_t maxConnectionsPerAddress = 256;             // from one IPv4 address or IPv6 /64
  double joinsPerSecond = 5;                              // joins per source address, sustained
  double joinBurst = 20;                                  // joins one address may make at once
};

// What the relay offers a browser besides the rooms: the phone's web app under
// "/app/" and sign-in through "/auth", forwarded to the account service.
struct WebOptions {
  std::filesystem::path appFolder;  // empty or missing: no app
  std::size_t maxAppFileBytes = 8 * 1024 * 1024;
  std::string accountsUrl;  // the Cognito-compatible endpoint; empty: no sign-in
  std::optional<std::string> accountsClientId;
  std::string accountsCaFile;  // trusted for https besides the system's store
  double accountsTimeoutSeconds = 15;
};

// How the relay runs among others: its log format, the broker that shares its
// rooms with other relay processes (none: it holds its rooms alone), and its
// certificate (none: plain ws:// and http://; with one the port speaks TLS
// only, wss:// and https://).
struct ServiceOptions {
  LogFormat logFormat = LogFormat::Text;
  std::shared_ptr<RoomBroker> broker;
  std::optional<TlsFiles> tls;
};

// The relay: WebSocket rooms whose members forward sealed messages to each
// other, the "/scan" classification endpoint, and the web app and its sign-in
// (`WebOptions`). Single-threaded: run it on one io_context.
class RelayService {
 public:
  using Log = std::function<void(const std::string&)>;

  // Listens on `address`:`port` (0 picks a free port); throws on failure, also
  // for an accounts URL or CA file it cannot use, or a certificate or key it
  // cannot load.
  RelayService(boost::asio::io_context& io, const std::string& address, std::uint16_t port, Limits limits,
               Classifier classifier, Log log, WebOptions web = {}, ServiceOptions options = {});
  ~RelayService();

  std::uint16_t port() const;
  std::size_t roomCount() const;

  // Loads the certificate and key files again (they were renewed): connections
  // accepted from now on use the new pair, open ones keep theirs. On failure
  // the pair in use stays and the answer says why (also when the relay has no
  // TLS). Call it on the io_context's thread.
  std::optional<std::string> reloadCertificates();

  struct Impl;  // shared with the connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deskwave::relay
