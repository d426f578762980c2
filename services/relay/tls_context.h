#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace deskwave::relay {

// The relay's own certificate and key, both PEM files: the certificate file may
// hold the chain after the server's certificate (as certbot's fullchain.pem).
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A server TLS context with `files` loaded and modern settings: TLS 1.2 and
// newer, forward-secret AEAD ciphers chosen in the server's order, no
// compression or renegotiation. Null when a file cannot be read or the key
// does not match the certificate; `error` then says why.
std::shared_ptr<boost::asio::ssl::context> loadServerTls(const TlsFiles& files, std::string& error);

}  // namespace deskwave::relay
