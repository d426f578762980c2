/*
 * Forwards sign-in requests from the relay to the account service over HTTP or HTTPS, with one
 * connection per request. AccountsEndpoint::parse turns the configured URL into scheme, host, port
 * and target. AuthForwarder keeps these, the options, the log and the TLS context in a Shared
 * object that every Exchange holds. forward refuses when maxInFlight exchanges are open; otherwise
 * it builds a POST and starts an Exchange. The Exchange resolves, connects, handshakes when TLS is
 * on, writes and reads, then calls done at most once with the answer or a JSON 502 error.
 */
#include "auth_forwarder.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace deskwave::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<AccountsEndpoint> AccountsEndpoint::parse(std::string_view url) {
  AccountsEndpoint out;
  // Only http and https are accepted; the scheme decides TLS and the default port.
  if (url.starts_with("https://")) {
    out.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  auto authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // A bracketed IPv6 literal such as "[::1]:8443" gives host "::1" and port "8443". Anything after
  // ']' other than ":port" is refused.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // A plain host is split at its first colon, so "host:80" gives host "host" and port "80".
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    // Allowing at most five digits keeps stoi from overflowing. After that, 0 and values above
    // 65535, such as "70000", are refused.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) return std::nullopt;
    out.port = std::string(port);
  }
  // The target may hold no spaces or control characters, since it goes into the request line as it
  // stands.
  for (const char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return out;
}

std::string AccountsEndpoint::hostHeader() const {
  // A host containing ':' is an IPv6 literal and gets its brackets back. The port is left out when
  // it is the scheme's default, so https on 443 gives only the name.
  const auto name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool defaultPort = (tls && port == "443") || (!tls && port == "80");
  return defaultPort ? name : name + ":" + port;
}

// Shared lives as long as AuthForwarder or any Exchange holds it. inFlight counts exchanges that
// have not finished.
struct AuthForwarder::Shared {
  Shared(asio::io_context& io, AccountsEndpoint endpoint, AuthForwarderOptions options, Log log)
      : io(io), endpoint(std::move(endpoint)), options(std::move(options)), log(std::move(log)),
        tls(ssl::context::tls_client) {}

  void say(const std::string& line) {
    if (log) log(line);
  }

  asio::io_context& io;
  AccountsEndpoint endpoint;
  AuthForwarderOptions options;
  Log log;
  ssl::context tls;
  std::size_t inFlight = 0;
};

namespace {

// Builds an answer for the relay's client with the body {"error": text}.
AuthAnswer relayError(unsigned status, const std::string& text) {
  return {status, "application/json", nlohmann::json{{"error", text}}.dump()};
}

// One request to the account service and its answer, ended by the first of the
// answer, a failure or the time-out.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  // The exchange counts in inFlight from construction on; finish gives the count back.
  Exchange(std::shared_ptr<AuthForwarder::Shared> shared, http::request<http::string_body> request,
           AuthForwarder::Done done)
      : shared_(std::move(shared)), resolver_(shared_->io), timer_(shared_->io), stream_(makeStream()),
        request_(std::move(request)), done_(std::move(done)) {
    ++shared_->inFlight;
  }

  void start() {
    timer_.expires_after(shared_->options.timeout);
    // The timer keeps only a weak pointer, while every other step holds a strong one, so a pending
    // wait alone does not keep the exchange alive.
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      // The time-out covers the whole exchange, from resolution to the last byte, not each step
      // separately.
      if (auto self = weak.lock()) self->fail("no answer in time");
    });
    const auto& endpoint = shared_->endpoint;
    resolver_.async_resolve(endpoint.host, endpoint.port,
                            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                              if (ec)
                                return self->fail("cannot find " + self->shared_->endpoint.host + ": " + ec.message());
                              self->connect(found);
                            });
  }

 private:
  Stream makeStream() {
    // The template argument decides between plain TCP and TLS over TCP; the TLS stream uses the
    // forwarder's shared context.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) return Stream(shared_->io);
    else return Stream(shared_->io, shared_->tls);
  }

  void connect(const tcp::resolver::results_type& found) {
    beast::get_lowest_layer(stream_).async_connect(found, [self = this->shared_from_this()](beast::error_code ec,
                                                                                            const tcp::endpoint&) {
      if (ec) return self->fail("cannot connect: " + ec.message());
      // Plain TCP goes straight to writing, while TLS handshakes first.
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) self->write();
      else self->handshake();
    });
  }

  void handshake() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      const auto& host = shared_->endpoint.host;
      beast::error_code notAnAddress;
      // If make_address succeeds, host is an IP literal and is not sent as a server name; only
      // names get SNI.
      asio::ip::make_address(host, notAnAddress);
      if (notAnAddress) SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
      stream_.set_verify_mode(ssl::verify_peer);
      // The certificate chain is checked against the context's CA store, and host must match the
      // certificate.
      stream_.set_verify_callback(ssl::host_name_verification(host));
      stream_.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->fail("TLS: " + ec.message());
        self->write();
      });
    }
  }

  void write() {
    http::async_write(stream_, request_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("cannot send: " + ec.message());
      self->read();
    });
  }

  void read() {
    // Going over the body limit surfaces as http::error::body_limit, which gets its own message.
    parser_.body_limit(shared_->options.maxAnswerBytes);
    http::async_read(stream_, buffer_, parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->fail("its answer is too large");
      if (ec) return self->fail("no answer: " + ec.message());
      auto& response = self->parser_.get();
      const unsigned status = response.result_int();
      // Statuses from 200 to 599 pass through as the service sent them, 4xx and 5xx included.
      // Anything else becomes a 502.
      if (status < 200 || status > 599) return self->fail("status " + std::to_string(status));
      std::string type(response[http::field::content_type]);
      // When the service sends no Content-Type, the request's JSON type is assumed.
      if (type.empty()) type = "application/x-amz-json-1.1";
      self->finish({status, std::move(type), std::move(response.body())});
    });
  }

  void fail(const std::string& why) {
    // Once finished, late handlers such as a timer or socket that was cancelled do nothing.
    if (finished_) return;
    shared_->say("sign-in: the account service did not answer (" + why + ")");
    finish(relayError(502, "the account service did not answer: " + why));
  }

  void finish(AuthAnswer answer) {
    if (finished_) return;
    finished_ = true;
    --shared_->inFlight;
    // Cancelling and closing make outstanding operations complete with errors. Those reach fail,
    // which stops at finished_.
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    // done_ is moved into a local before the call, so the exchange keeps no copy of the callback
    // and calls it only once.
    auto done = std::move(done_);
    done(std::move(answer));
  }

  std::shared_ptr<AuthForwarder::Shared> shared_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Stream stream_;
  http::request<http::string_body> request_;
  AuthForwarder::Done done_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  bool finished_ = false;
};

}  // namespace

AuthForwarder::AuthForwarder(asio::io_context& io, AccountsEndpoint endpoint, AuthForwarderOptions options, Log log)
    : shared_(std::make_shared<Shared>(io, std::move(endpoint), std::move(options), std::move(log))) {
  // Plain http needs no TLS setup.
  if (!shared_->endpoint.tls) return;
  beast::error_code ec;
  // TLS 1.2 is the lowest version offered.
  SSL_CTX_set_min_proto_version(shared_->tls.native_handle(), TLS1_2_VERSION);
  // The system CA paths are loaded first, and a configured CA file adds to them. Only a failure to
  // load that file throws.
  shared_->tls.set_default_verify_paths(ec);
  if (!shared_->options.caFile.empty()) {
    shared_->tls.load_verify_file(shared_->options.caFile, ec);
    if (ec) throw std::runtime_error("cannot use the CA file " + shared_->options.caFile + ": " + ec.message());
  }
}

AuthForwarder::~AuthForwarder() = default;

void AuthForwarder::forward(std::string_view action, std::string body, Done done) {
  // The limit counts every open exchange. With maxInFlight 8, a ninth concurrent call gets 503 at
  // once, without contacting the service.
  if (shared_->inFlight >= shared_->options.maxInFlight) {
    shared_->say("sign-in refused: " + std::to_string(shared_->inFlight) + " requests already wait for the service");
    return done(relayError(503, "too many sign-ins at once; try again in a moment"));
  }
  // This is an HTTP/1.1 POST to the configured target. keep_alive is false because each exchange
  // opens and closes its own connection.
  http::request<http::string_body> request(http::verb::post, shared_->endpoint.target, 11);
  request.set(http::field::host, shared_->endpoint.hostHeader());
  request.set(http::field::user_agent, "deskwave-relay");
  request.set(http::field::content_type, "application/x-amz-json-1.1");
  // The action name is appended to a fixed prefix to form X-Amz-Target.
  request.set("X-Amz-Target", "AWSCognitoIdentityProviderService." + std::string(action));
  request.keep_alive(false);
  request.body() = std::move(body);
  // prepare_payload sets Content-Length from the body.
  request.prepare_payload();
  // The exchange keeps itself alive through the shared_ptr captured by its handlers; forward holds
  // no reference after start.
  if (shared_->endpoint.tls)
    std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(request), std::move(done))
        ->start();
  else std::make_shared<Exchange<beast::tcp_stream>>(shared_, std::move(request), std::move(done))->start();
}

}  // namespace deskwave::relay
