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

struct PushServiceStandin::Server {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Answer answer;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        Request seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          seen.headers[name] = std::string(field.value());
        }
        http::response<http::empty_body> response{static_cast<http::status>(answer(seen)), request.version()};
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!request.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client closed the connection, or sent something unreadable.
    }
  }

  asio::awaitable<void> acceptLoop() {
    try {
      for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    } catch (const std::exception&) {
      // The listener failed: requests go unanswered and the test says so.
    }
  }
};

PushServiceStandin::PushServiceStandin(const std::string& certificatePem, const std::string& privateKeyPem,
                                       Answer answer)
    : server_(std::make_unique<Server>()) {
  server_->answer = std::move(answer);
  server_->tls.use_certificate_chain(asio::buffer(certificatePem));
  server_->tls.use_private_key(asio::buffer(privateKeyPem), asio::ssl::context::pem);
  asio::co_spawn(server_->io, server_->acceptLoop(), asio::detached);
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
