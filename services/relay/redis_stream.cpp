/*
 * Two RedisStream implementations, chosen by make: a plain TCP socket, or an OpenSSL stream over
 * TCP when a TLS context is given. Both connect to the first resolved endpoint that accepts and
 * turn on TCP_NODELAY so small pipelined commands go out without delay. Completions go straight to
 * the caller's handlers. The TLS stream also sets SNI and host name verification before its
 * handshake. Handlers capture the raw this, so the owner must keep the stream alive until they
 * run, as RedisLink does.
 */
#include "redis_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace deskwave::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

class PlainStream final : public RedisStream {
 public:
  explicit PlainStream(asio::io_context& io) : socket_(io) {}

  void connect(const tcp::resolver::results_type& endpoints, const std::string&, Done done) override {
    asio::async_connect(socket_, endpoints,
                        [this, done = std::move(done)](boost::system::error_code ec, const tcp::endpoint&) {
                          // A failure to set TCP_NODELAY is reported as a connect failure through
                          // ec.
                          if (!ec) socket_.set_option(tcp::no_delay(true), ec);
                          done(ec);
                        });
  }
  void write(asio::const_buffer bytes, Transferred done) override {
    asio::async_write(socket_, bytes, std::move(done));
  }
  void readSome(asio::mutable_buffer into, Transferred done) override {
    socket_.async_read_some(into, std::move(done));
  }
  // Closing the socket aborts pending reads and writes, which complete with an error.
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

class TlsStream final : public RedisStream {
 public:
  TlsStream(asio::io_context& io, ssl::context& tls) : stream_(io, tls) {}

  void connect(const tcp::resolver::results_type& endpoints, const std::string& host, Done done) override {
    asio::async_connect(stream_.lowest_layer(), endpoints,
                        [this, host, done = std::move(done)](boost::system::error_code ec,
                                                             const tcp::endpoint&) mutable {
                          if (ec) return done(ec);
                          stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
                          handshake(host, std::move(done));
                        });
  }
  void write(asio::const_buffer bytes, Transferred done) override {
    asio::async_write(stream_, bytes, std::move(done));
  }
  void readSome(asio::mutable_buffer into, Transferred done) override {
    stream_.async_read_some(into, std::move(done));
  }
  // Closes the TCP layer directly, with no TLS shutdown exchange, which aborts pending operations.
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  void handshake(const std::string& host, Done done) {
    boost::system::error_code notAnAddress;
    // SNI is sent only for host names, not for IP address literals. The certificate is still
    // checked against host in both cases.
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(host));
    stream_.async_handshake(ssl::stream_base::client, std::move(done));
  }

  ssl::stream<tcp::socket> stream_;
};

}  // namespace

// The TLS context is not owned here; the caller must keep it alive for as long as the stream
// exists.
std::shared_ptr<RedisStream> RedisStream::make(asio::io_context& io, ssl::context* tls) {
  if (tls != nullptr) return std::make_shared<TlsStream>(io, *tls);
  return std::make_shared<PlainStream>(io);
}

}  // namespace deskwave::relay
