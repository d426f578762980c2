/*
 * Turns the raw bytes of one HTTP/1.1 request into a LocalRequest, and builds the bytes of JSON
 * responses. After each read, frameRequest is run again on the whole buffer, and its status tells
 * the caller to read more, drop, reject or answer. Along the way it enforces the header and body
 * size limits and refuses requests that carry browser headers before any other header is parsed.
 * parseContentLength supplies the body length. The two response functions share one head builder,
 * so the status line and the three headers always come out in the same order.
 */
#include "local/http_framing.h"

#include <charconv>
#include <limits>
#include <vector>

#include "platform/text/text.h"

namespace deskwave {
namespace {

// The blank line that ends the header. Its four bytes are not counted against kMaxHeaderBytes.
constexpr std::string_view kTerminator = "\r\n\r\n";

// Splits on CRLF only, so a lone LF stays inside a line. The result always has at least one
// element: an empty text gives one empty line, and a trailing CRLF gives a final empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto at = text.find("\r\n");
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 2);
  }
  return lines;
}

// The name is trimmed and lowercased before the match, so " origin : x" and "Sec-Fetch-Mode: cors"
// both count. A line without a colon never counts.
bool isBrowserHeader(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = lowercasedAscii(trimWhitespace(line.substr(0, colon)));
  return name == "origin" || name.starts_with("sec-fetch-");
}

LocalResponse forbidden() { return {"403 Forbidden", R"({"error":"forbidden"})"}; }

}  // namespace

// Scans every header instead of stopping at the first match, so when a name repeats, the last
// value wins. The name passed in must be lower-case, because frameRequest stores names lowercased.
const std::string* LocalRequest::header(std::string_view lowerName) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers)
    if (name == lowerName) found = &value;
  return found;
}

// The sign is stripped before the digit check, so "+5" gives 5, "-5" gives 0 and " 12 " trims to
// 12. Twenty nines overflow long long and give its maximum, which frameRequest then refuses as too
// large.
long long parseContentLength(std::string_view value) {
  const auto trimmed = trimWhitespace(value);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Digits only: a second sign ("+-5") does not parse.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Reached only after the digit check passes, so "-7" and "-abc" both end as 0, by different
  // branches.
  if (negative) return 0;
  long long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A length too large to represent is larger than any limit.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  return ec == std::errc() ? n : 0;
}

FrameResult frameRequest(std::string_view buffer, bool peerDone) {
  FrameResult result;
  const auto headerEnd = buffer.find(kTerminator);
  // Two cases land here: no terminator yet, or a terminator found past the limit. With the 64 KiB
  // limit, 70,000 bytes without a terminator exceed 65,540 and are refused. 1,000 such bytes wait
  // for more, or are dropped if the peer is done.
  if (headerEnd == std::string_view::npos || headerEnd > kMaxHeaderBytes) {
    if (buffer.size() > kMaxHeaderBytes + kTerminator.size() || headerEnd != std::string_view::npos) {
      result.status = FrameStatus::reject;
      result.rejection = {"431 Request Header Fields Too Large", R"({"error":"header too large"})"};
    } else {
      result.status = peerDone ? FrameStatus::drop : FrameStatus::needMore;
    }
    return result;
  }

  // A header that is not valid UTF-8 reads as empty: method "", path "/".
  const auto headerBytes = buffer.substr(0, headerEnd);
  const std::string_view header = isValidUtf8(headerBytes) ? headerBytes : std::string_view();
  const auto lines = splitLines(header);

  // Browser headers are checked before anything else is parsed, so such a request gets 403
  // whatever its method, path or length. Index 0 is the request line and is skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (isBrowserHeader(lines[i])) {
      result.status = FrameStatus::reject;
      result.rejection = forbidden();
      return result;
    }
  }
  auto& request = result.request;
  // Lines without a colon are skipped. That includes the only line of a header that is empty or
  // not valid UTF-8.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lowercasedAscii(trimWhitespace(lines[i].substr(0, colon))),
                                 std::string(trimWhitespace(lines[i].substr(colon + 1))));
  }

  // Request line: parts separated by single blanks.
  const auto requestLine = lines.front();
  // "POST /message HTTP/1.1" gives method "POST" and path "/message". A line with no blank becomes
  // the whole method, with path "/".
  const auto firstBlank = requestLine.find(' ');
  request.method = std::string(requestLine.substr(0, firstBlank));
  if (firstBlank == std::string_view::npos) {
    request.path = "/";
  } else {
    const auto rest = requestLine.substr(firstBlank + 1);
    request.path = std::string(rest.substr(0, rest.find(' ')));
  }

  // These reads are complete as soon as the header is. Content-Length is ignored, bodyRead stays
  // false and declaredLength stays 0. A GET to any other path is framed like a request with a
  // body.
  if (request.method == "GET") {
    const auto& p = request.path;
    if (p == "/tabs" || p == "/responses" || p == "/perm-poll" || p == "/status" || p.starts_with("/perm-result")) {
      result.status = FrameStatus::ready;
      return result;
    }
  }

  long long length = 0;
  // Matched on the raw line, so the colon must follow the name directly. When several lines match,
  // the last one wins.
  for (const auto line : lines) {
    static constexpr std::string_view kName = "content-length:";
    if (line.size() >= kName.size() && lowercasedAscii(line.substr(0, kName.size())) == kName)
      length = parseContentLength(line.substr(kName.size()));
  }
  result.declaredLength = length;
  // Checked before waiting for the body, so an oversized declaration is refused without reading
  // it. For example, 70,000,000 exceeds 67,108,864.
  if (length > kMaxBodyBytes) {
    result.status = FrameStatus::reject;
    result.rejection = {"413 Payload Too Large", R"({"error":"payload too large"})"};
    return result;
  }

  const auto rest = buffer.substr(headerEnd + kTerminator.size());
  // Bytes past the declared length are ignored. A missing or unparseable length counts as 0, which
  // gives an empty body that is ready at once.
  if (rest.size() < static_cast<std::size_t>(length)) {
    result.status = peerDone ? FrameStatus::drop : FrameStatus::needMore;
    return result;
  }
  request.body = std::string(rest.substr(0, static_cast<std::size_t>(length)));
  request.bodyRead = true;
  result.status = FrameStatus::ready;
  return result;
}

namespace {

constexpr std::string_view kStatusPrefix = "HTTP/1.1 ";
constexpr std::string_view kTypeAndLength = "\r\nContent-Type: application/json\r\nContent-Length: ";
constexpr std::string_view kHeadEnd = "\r\nConnection: close\r\n\r\n";

// Appends the head to `out`, which has room reserved for it and `extra` bytes more.
void appendHead(std::string& out, std::string_view status, std::size_t bodyLength, std::size_t extra) {
  // 24 bytes hold any size_t of up to 64 bits in decimal, which is at most 20 digits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bodyLength).ptr;
  const std::string_view length(digits, static_cast<std::size_t>(end - digits));
  // One reservation up front lets the head, and in serializeResponse the body, be appended without
  // reallocating. "200 OK" with a 15-byte body gives "HTTP/1.1 200 OK\r\nContent-Type:
  // application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n".
  out.reserve(kStatusPrefix.size() + status.size() + kTypeAndLength.size() + length.size() + kHeadEnd.size() + extra);
  out.append(kStatusPrefix).append(status).append(kTypeAndLength).append(length).append(kHeadEnd);
}

}  // namespace

std::string responseHead(std::string_view status, std::size_t bodyLength) {
  std::string out;
  appendHead(out, status, bodyLength, 0);
  return out;
}

// Passes the body size as extra, so the single reservation in appendHead already covers the body
// appended next.
std::string serializeResponse(const LocalResponse& response) {
  std::string out;
  appendHead(out, response.status, response.body.size(), response.body.size());
  out += response.body;
  return out;
}

}  // namespace deskwave
