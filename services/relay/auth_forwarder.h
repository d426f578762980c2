#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace deskwave::relay {

// Where the account service (the Cognito user-pool JSON endpoint) is.
struct AccountsEndpoint {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "80" / "443" when the URL names none
  std::string target;  // the path (and query), "/" when the URL has none

  // "http://HOST[:PORT][/PATH]" or "https://…"; nullopt for anything else.
  static std::optional<AccountsEndpoint> parse(std::string_view url);
  std::string hostHeader() const;
};

// The account service's answer, or the relay's own when it could not get one.
struct AuthAnswer {
  unsigned status = 502;
  std::string contentType;
  std::string body;
};

struct AuthForwarderOptions {
  std::string caFile;  // PEM certificates trusted besides the system's, for https
  std::chrono::milliseconds timeout{15000};
  std::size_t maxAnswerBytes = 64 * 1024;
  std::size_t maxInFlight = 32;  // requests waiting for the service at once; more are refused
};

// Sends sign-in requests to the account service, asynchronously on the relay's
// own io_context (its one thread never waits for the service). Each request
// gets its own connection; https is verified against the system's certificate
// store (and `caFile`) and the endpoint's host name.
class AuthForwarder {
 public:
  using Done = std::function<void(AuthAnswer)>;
  using Log = std::function<void(const std::string&)>;

  // Throws std::runtime_error when the CA file cannot be used.
  AuthForwarder(boost::asio::io_context& io, AccountsEndpoint endpoint, AuthForwarderOptions options, Log log);
  ~AuthForwarder();

  // Posts `body` as the user-pool action `action` ("InitiateAuth", …); `done`
  // runs once on the io_context with the service's status, content type and
  // body, or a 502 (503 when too many are waiting) with a JSON {"error"}.
  void forward(std::string_view action, std::string body, Done done);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace deskwave::relay
