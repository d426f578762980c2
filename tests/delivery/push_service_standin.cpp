#include "delivery/push_service_standin.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <thread>

namespace deskwave::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// One client connection: the TLS handshake, then requests answered in turn
// until the client closes it or asks to. Errors (the client went away, or sent
// something unreadable) end the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ssl::context& tls, const PushServiceStandin::Answer& answer)
      : stream_(std::move(socket), tls), answer_(answer) {}

  void start() {
    stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& error) {
      if (!error) self->read();
    });
  }

 private:
  void read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](const ErrorCode& error, std::size_t) {
      if (!error) self->respond();
    });
  }

  void respond() {
    PushServiceStandin::Request seen{
        std::string(request_.method_string()), std::string(request_.target()), {}, request_.body()};
    for (const auto& field : request_) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    response_ = http::response<http::empty_body>{static_cast<http::status>(answer_(seen)), request_.version()};
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](const ErrorCode& error, std::size_t) {
      if (!error && self->request_.keep_alive()) self->read();
    });
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  const PushServiceStandin::Answer& answer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::empty_body> response_;
};

}  // namespace

// The context and the answer come before the io_context, so that they outlive
// the sessions it still holds when it is destroyed.
struct PushServiceStandin::Server {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Answer answer;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  // A listener that fails leaves requests unanswered, and the test says so.
  void accept() {
    acceptor.async_accept([this](const ErrorCode& error, tcp::socket socket) {
      if (error) return;
      std::make_shared<Session>(std::move(socket), tls, answer)->start();
      accept();
    });
  }
};

PushServiceStandin::PushServiceStandin(const std::string& certificatePem, const std::string& privateKeyPem,
                                       Answer answer)
    : server_(std::make_unique<Server>()) {
  server_->answer = std::move(answer);
  server_->tls.use_certificate_chain(asio::buffer(certificatePem));
  server_->tls.use_private_key(asio::buffer(privateKeyPem), asio::ssl::context::pem);
  server_->accept();
  server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

PushServiceStandin::~PushServiceStandin() {
  server_->io.stop();
  server_->thread.join();
}

std::string PushServiceStandin::origin() const {
  return "https://127.0.0.1:" + std::to_string(server_->acceptor.local_endpoint().port());
}

}  // namespace deskwave::testing
