/*
 * Builds the relay's server TLS context in a fixed order: protocol floor and options, then the TLS
 * 1.2 cipher list, then the certificate chain and key, and finally a check that the two belong
 * together. The first failing load or check fills `error` and returns null.
 */
#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace deskwave::relay {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3
// has only such suites and keeps OpenSSL's own list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::shared_ptr<ssl::context> loadServerTls(const TlsFiles& files, std::string& error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                           ssl::context::single_dh_use,
                       ec);
  SSL_CTX* native = context->native_handle();
  // Sets the TLS 1.2 floor directly on the OpenSSL context, in addition to the no_tlsv1 and
  // no_tlsv1_1 flags above.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // The call returns 1 when at least one suite of the list is usable; ERR_clear_error drops the
  // queued OpenSSL errors so that they do not surface on a later, unrelated call.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    ERR_clear_error();
    error = "the TLS cipher list is not supported";
    return nullptr;
  }
  // The chain file is read in order: the server's certificate first, then any intermediates after
  // it.
  context->use_certificate_chain_file(files.certificate.string(), ec);
  if (ec) {
    error = "cannot load the certificate " + files.certificate.string() + ": " + ec.message();
    return nullptr;
  }
  context->use_private_key_file(files.key.string(), ssl::context::pem, ec);
  if (ec) {
    error = "cannot load the key " + files.key.string() + ": " + ec.message();
    return nullptr;
  }
  // Loading succeeds even for a key from another pair; only this check compares the key with the
  // certificate's public key.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    error = "the key " + files.key.string() + " does not belong to the certificate " + files.certificate.string();
    return nullptr;
  }
  return context;
}

}  // namespace deskwave::relay
