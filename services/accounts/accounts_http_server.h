#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account_service.h"

namespace boost::asio {
class io_context;
}

namespace deskwave::accounts {

// What one client may take of the server.
struct HttpLimits {
  std::size_t maxBodyBytes = 64 * 1024;
  std::size_t maxHeaderBytes = 8 * 1024;
  // Reading one request (from its first byte, or from the end of the previous
  // answer on a kept-alive connection), and writing one answer, must each end
  // within this; a slow or silent client is then disconnected.
  Seconds idleTimeout{30};
  // Connections beyond this many open ones are closed as soon as accepted.
  std::size_t maxConnections = 256;
};

// The key the per-address limits use for a client address: the address itself
// for IPv4 (also when mapped into IPv6), the /64 network for IPv6, since one
// host usually holds a whole /64. The text itself when it is no address.
std::string clientAddressKey(const std::string& address);

// The HTTP/1.1 shell around AccountService: POST "/" with the operation named
// by the "X-Amz-Target" header ("AWSCognitoIdentityProviderService.<Action>")
// and a JSON body; answers "application/x-amz-json-1.1". Keeps connections
// alive when the client asks. Single-threaded: run it on one io_context; the
// handler answers on that thread, at once or later.
class AccountsHttpServer {
 public:
  using Reply = std::function<void(ServiceReply)>;
  // `source` is clientAddressKey of the client's address.
  using Handler =
      std::function<void(std::string_view action, std::string_view body, const std::string& source, Reply reply)>;
  using Log = std::function<void(const std::string&)>;

  // Listens on `address`:`port` (0 picks a free port); throws on failure.
  AccountsHttpServer(boost::asio::io_context& io, const std::string& address, std::uint16_t port, Handler handler,
                     Log log, HttpLimits limits = {});
  ~AccountsHttpServer();
  AccountsHttpServer(const AccountsHttpServer&) = delete;
  AccountsHttpServer& operator=(const AccountsHttpServer&) = delete;

  std::uint16_t port() const;

  struct Impl;  // shared with the connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deskwave::accounts
