#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace deskwave::testing {

// A loopback HTTPS server (HTTP/1.1 over TLS on 127.0.0.1, ephemeral port)
// standing in for a browser vendor's push service in the Web Push tests. It
// hands every request to `answer`, on its own thread, and replies with the
// status that returns and an empty body.
class PushServiceStandin {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  using Answer = std::function<int(const Request&)>;

  PushServiceStandin(const std::string& certificatePem, const std::string& privateKeyPem, Answer answer);
  ~PushServiceStandin();
  PushServiceStandin(const PushServiceStandin&) = delete;
  PushServiceStandin& operator=(const PushServiceStandin&) = delete;

  // "https://127.0.0.1:PORT"
  std::string origin() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace deskwave::testing
