/*
 * Accepts TCP connections and serves the Cognito-style JSON protocol over HTTP/1.1. Each request's
 * action, body and client key go to the handler, and its reply is written back. Impl owns the
 * acceptor and the shared counters, and runs an accept loop that pauses through AcceptBackoff
 * after errors and closes sockets beyond the connection limit. Each Connection holds a shared_ptr
 * to Impl, and each of its pending callbacks holds one to the Connection, so a connection lives
 * until its last read or write finishes and Impl outlives the server object. A connection
 * alternates strictly between reading one request and writing one answer.
 */
#include "accounts_http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/crypto/uuid.h"
#include "platform/net/accept_backoff.h"

namespace deskwave::accounts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The rest of the header after this prefix, such as "SignUp", is the action passed to the handler.
constexpr std::string_view kTargetPrefix = "AWSCognitoIdentityProviderService.";

}  // namespace

std::string clientAddressKey(const std::string& text) {
  beast::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return text;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // Zeroing the last 8 bytes keeps the /64 prefix: "2001:db8:1:2:a:b:c:d" yields
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

struct AccountsHttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Handler handler, Log log, HttpLimits limits)
      : acceptor(io), retry(io), handler(std::move(handler)), log(std::move(log)), limits(limits) {}

  void accept();
  void accepted(tcp::socket socket);
  void say(const std::string& line) {
    if (log) log(line);
  }

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  Handler handler;
  Log log;
  HttpLimits limits;
  AcceptBackoff backoff;
  bool closed = false;
  std::uint64_t nextId = 1;
  std::size_t openConnections = 0;
  bool overConnectionLimit = false;  // logged once until the count drops below the limit
};

namespace {

// One client connection: requests are answered in turn until either side closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<AccountsHttpServer::Impl> server, tcp::socket socket, std::string name, std::string source)
      : server_(std::move(server)), stream_(std::move(socket)), name_(std::move(name)), source_(std::move(source)),
        buffer_(server_->limits.maxHeaderBytes + server_->limits.maxBodyBytes) {
    ++server_->openConnections;
  }
  ~Connection() {
    // Clearing the flag once the count is below the limit lets the next refusal be logged again.
    if (--server_->openConnections < server_->limits.maxConnections) server_->overConnectionLimit = false;
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    parser_->body_limit(server_->limits.maxBodyBytes);
    // The deadline covers the whole read of one request. When it passes, the read fails with
    // timeout and the connection is closed without an answer.
    stream_.expires_after(timeout());
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(http::status::payload_too_large, "Request too large.");
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return self->refuse(http::status::request_header_fields_too_large, "Request header too large.");
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset)
        return self->close();
      if (ec) return self->refuse(http::status::bad_request, "Malformed HTTP request.");
      self->route(self->parser_->release());
    });
  }

 private:
  void route(const http::request<http::string_body>& request) {
    const bool keepAlive = request.keep_alive();
    // A wrong path or method is answered and then closed, because keepAlive is passed as false. An
    // unknown operation keeps the connection if the client asked for that.
    if (request.target() != "/") return answer({404, errorBody("UnknownOperationException", "Not found.")}, false, "");
    if (request.method() != http::verb::post)
      return answer({405, errorBody("UnknownOperationException", "Only POST is served.")}, false, "");
    const auto header = request["X-Amz-Target"];
    const std::string target(header.data(), header.size());
    if (target.rfind(kTargetPrefix, 0) != 0)
      return answer({400, errorBody("UnknownOperationException", "Unknown operation " + forLog(target) + ".")},
                    keepAlive, target);
    const std::string action = target.substr(kTargetPrefix.size());
    // Nothing is read from the client until the answer is written.
    server_->handler(action, request.body(), source_,
                     [self = shared_from_this(), keepAlive, action](ServiceReply reply) {
                       self->answer(reply, keepAlive, action);
                     });
  }

  std::chrono::steady_clock::duration timeout() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_->limits.idleTimeout);
  }

  static nlohmann::json errorBody(const char* type, const std::string& message) {
    return {{"__type", type}, {"message", message}};
  }

  void refuse(http::status status, const char* message) {
    answer({static_cast<int>(status), errorBody("SerializationException", message)}, false, "");
  }

  void answer(const ServiceReply& reply, bool keepAlive, const std::string& action) {
    const auto type = reply.errorType();
    server_->say(name_ + " " + (action.empty() ? std::string("-") : forLog(action)) + " " +
                 std::to_string(reply.status) + (type.empty() ? "" : " " + type));
    // 11 means HTTP/1.1 in Beast. The response is shared so that the completion lambda keeps it
    // alive until async_write finishes.
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    response->set(http::field::content_type, "application/x-amz-json-1.1");
    response->set("x-amzn-RequestId", newUuid());
    response->keep_alive(keepAlive);
    response->body() = reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response->prepare_payload();
    stream_.expires_after(timeout());
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                        // Only a successful write on a kept-alive connection reads the next
                        // request; any other outcome closes the socket.
                        if (!ec && keepAlive) return self->read();
                        self->close();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  std::shared_ptr<AccountsHttpServer::Impl> server_;
  beast::tcp_stream stream_;
  std::string name_;
  std::string source_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void AccountsHttpServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // The destructor's acceptor close arrives as operation_aborted; closed also stops a completion
    // that was already queued.
    if (ec == asio::error::operation_aborted || self->closed) return;
    if (ec) {
      // Out of file descriptors, typically: the connection stays queued, so
      // accepting again at once would spin. Pause, and say so once per episode.
      const auto step = self->backoff.failed();
      if (step.startsEpisode)
        self->say("cannot accept connections (" + ec.message() + "); trying again after pauses of up to 1 s");
      self->retry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(step.pause));
      self->retry.async_wait([self](beast::error_code waitError) {
        if (!waitError && !self->closed) self->accept();
      });
      return;
    }
    if (const auto failures = self->backoff.succeeded(); failures > 0)
      self->say("accepting connections again after " + std::to_string(failures) + " failed attempts");
    self->accepted(std::move(socket));
    self->accept();
  });
}

void AccountsHttpServer::Impl::accepted(tcp::socket socket) {
  beast::error_code ignored;
  // Refused sockets get no HTTP answer, and the flag limits the log to one line per episode.
  if (openConnections >= limits.maxConnections) {
    if (!overConnectionLimit) say("refusing connections: " + std::to_string(openConnections) + " are open");
    overConnectionLimit = true;
    socket.close(ignored);
    return;
  }
  const auto peer = socket.remote_endpoint(ignored);
  const auto address = peer.address().to_string();
  const auto name = "#" + std::to_string(nextId++) + " " + address + ":" + std::to_string(peer.port());
  std::make_shared<Connection>(shared_from_this(), std::move(socket), name, clientAddressKey(address))->read();
}

AccountsHttpServer::AccountsHttpServer(asio::io_context& io, const std::string& address, std::uint16_t port,
                                       Handler handler, Log log, HttpLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(log), limits)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->accept();
}

AccountsHttpServer::~AccountsHttpServer() {
  beast::error_code ignored;
  impl_->closed = true;
  impl_->retry.cancel();
  impl_->acceptor.close(ignored);
}

// With port 0, this reports the port the system picked.
std::uint16_t AccountsHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace deskwave::accounts
