#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

namespace deskwave::relay {

// The byte stream to one Redis server: plain TCP, or TLS verified against the
// given context and the server's host name. A new one is made for each
// connection attempt; its operations complete on the io_context it was made
// on. Closing it ends every pending operation with an error.
class RedisStream {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  using Transferred = std::function<void(boost::system::error_code, std::size_t)>;

  virtual ~RedisStream() = default;

  // Connects to one of `endpoints` and, for TLS, shakes hands with `host`
  // (sent as SNI unless it is an address; the certificate must name it).
  virtual void connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, const std::string& host,
                       Done done) = 0;
  // The whole buffer; at most one write and one read pending at a time.
  virtual void write(boost::asio::const_buffer bytes, Transferred done) = 0;
  virtual void readSome(boost::asio::mutable_buffer into, Transferred done) = 0;
  virtual void close() = 0;

  // `tls` null: plain TCP.
  static std::shared_ptr<RedisStream> make(boost::asio::io_context& io, boost::asio::ssl::context* tls);
};

}  // namespace deskwave::relay
