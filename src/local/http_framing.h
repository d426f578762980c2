#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deskwave {

// One request as the endpoint layer sees it.
struct LocalRequest {
  std::string method;
  std::string path;  // exactly as sent, query string included
  std::string body;
  bool bodyRead = false;  // false for the reads answered without a body
  // Every header line as (lower-case name, trimmed value), in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's IP address (IPv4-mapped IPv6 shown as IPv4); empty when unknown.
  std::string peer;

  // The value of the last header called `lowerName`, or nullptr.
  const std::string* header(std::string_view lowerName) const;
};

struct LocalResponse {
  std::string status;  // e.g. "200 OK"
  std::string body;    // JSON text
  bool operator==(const LocalResponse&) const = default;
};

enum class FrameStatus {
  needMore,  // read again
  drop,      // the peer gave up before a complete request: close without answering
  ready,     // `request` is complete
  reject,    // answer `rejection` and close without reading further
};

struct FrameResult {
  FrameStatus status = FrameStatus::needMore;
  LocalRequest request;
  LocalResponse rejection;
  // The body length the header declares, once the header is complete.
  long long declaredLength = 0;
};

// Limits that keep one client from exhausting memory.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr long long kMaxBodyBytes = 64LL * 1024 * 1024;

// Frames the request held in `buffer` (everything received so far). `peerDone`
// is true when the peer has finished sending or the read failed. Requests that
// carry an "Origin" or "Sec-Fetch-*" header come from a web page and are refused.
FrameResult frameRequest(std::string_view buffer, bool peerDone);

// The response bytes: status line, the three headers in fixed order, body.
std::string serializeResponse(const LocalResponse& response);
// The bytes of such a response before its body of `bodyLength` bytes.
std::string responseHead(std::string_view status, std::size_t bodyLength);

// The decimal value of a Content-Length header value: optional sign, trimmed;
// anything that does not parse, or is negative, counts as 0; a value too large
// to represent counts as the largest one.
long long parseContentLength(std::string_view value);

}  // namespace deskwave
