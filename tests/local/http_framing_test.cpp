/*
 * Tests frameRequest, which turns the bytes read so far from a local connection into one of four
 * results: a ready request, a wait for more bytes, a drop, or a rejection carrying a status and a
 * JSON body. It also tests the two response writers, serializeResponse and responseHead. Each case
 * builds raw HTTP text and checks how the framer splits the request line, reads Content-Length,
 * applies the header and body limits, and refuses requests from web pages. The second argument of
 * frameRequest is what turns an incomplete request from needMore into drop.
 */
#include "local/http_framing.h"

#include <gtest/gtest.h>

namespace deskwave {
namespace {

// Only GET with an exact path match, or a path beginning with /perm-result, comes back needing no
// body. A query on /status, a lowercase method, POST or an unknown path all count as body
// requests, so the method and path comparisons are case-sensitive and query-sensitive.
TEST(HttpFramingTest, ReadsAnsweredWithoutABodyAreExactPathsOrThePermResultPrefix) {
  struct Case {
    std::string requestLine;
    bool answeredAtOnce;
  };
  const Case cases[] = {
      {"GET /status HTTP/1.1", true},           {"GET /tabs HTTP/1.1", true},
      {"GET /responses HTTP/1.1", true},        {"GET /perm-poll HTTP/1.1", true},
      {"GET /perm-result?id=X HTTP/1.1", true}, {"GET /perm-resultXYZ HTTP/1.1", true},
      {"GET /status?x=1 HTTP/1.1", false},      {"get /status HTTP/1.1", false},
      {"POST /status HTTP/1.1", false},         {"GET /health HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    // No Content-Length: a body path frames at once with an empty body.
    const auto r = frameRequest(c.requestLine + "\r\nHost: x\r\n\r\n", false);
    ASSERT_EQ(r.status, FrameStatus::ready) << c.requestLine;
    EXPECT_EQ(r.request.bodyRead, !c.answeredAtOnce) << c.requestLine;
    EXPECT_EQ(r.request.body, "");
  }
}

// The line is split at each single blank. A missing path defaults to /, while two blanks in a row
// yield an empty path field rather than skipping ahead to /ack. A query string stays part of the
// path.
TEST(HttpFramingTest, RequestLinePartsAreSplitAtSingleBlanks) {
  struct Case {
    std::string line;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"POST /ack HTTP/1.1", "POST", "/ack"},
      {"POST", "POST", "/"},
      {"", "", "/"},
      {"POST  /ack", "POST", ""},
      {"DELETE /x?y=1&z HTTP/1.0", "DELETE", "/x?y=1&z"},
  };
  for (const auto& c : cases) {
    const auto r = frameRequest(c.line + "\r\n\r\n", false);
    ASSERT_EQ(r.status, FrameStatus::ready) << c.line;
    EXPECT_EQ(r.request.method, c.method) << c.line;
    EXPECT_EQ(r.request.path, c.path) << c.line;
  }
}

TEST(HttpFramingTest, WaitsForTheWholeBodyAndDropsAPeerThatGivesUp) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  // Here the head is cut off before its blank line: with false the framer waits for more bytes,
  // with true it gives up on the peer and drops.
  EXPECT_EQ(frameRequest("POST / HTTP/1.1\r\nContent-Le", false).status, FrameStatus::needMore);
  EXPECT_EQ(frameRequest("POST / HTTP/1.1\r\nContent-Le", true).status, FrameStatus::drop);
  // Only 5 of the 10 declared body bytes have arrived, which gives the same wait-or-drop choice as
  // an incomplete head.
  EXPECT_EQ(frameRequest(head + "01234", false).status, FrameStatus::needMore);
  EXPECT_EQ(frameRequest(head + "01234", true).status, FrameStatus::drop);
  const auto r = frameRequest(head + "0123456789EXTRA", false);
  ASSERT_EQ(r.status, FrameStatus::ready);
  EXPECT_EQ(r.request.body, "0123456789") << "bytes beyond the declared length are ignored";
}

// Trace of the first case: both header names match case-insensitively and the later value 7 wins,
// so 7 of the 10 payload bytes form the body. Blanks around the number and one leading plus are
// accepted. Any other character, a minus, a sign pair or a second number makes the length 0 and
// the body empty, as does a header whose name merely ends in Content-Length.
TEST(HttpFramingTest, ContentLengthLastLineWinsAndIsParsedLeniently) {
  struct Case {
    std::string headers;
    std::string expectedBody;
  };
  const std::string payload = "0123456789";
  const Case cases[] = {
      {"Content-Length: 5\r\ncontent-LENGTH: 7", "0123456"},
      {"CONTENT-LENGTH:3", "012"},
      {"Content-Length:   +4  ", "0123"},
      {"Content-Length: abc", ""},
      {"Content-Length: 4x", ""},
      {"Content-Length: -5", ""},
      {"Content-Length: +-5", ""},
      {"Content-Length: -+5", ""},
      {"Content-Length: 5 5", ""},
      {"X-Content-Length: 5", ""},
  };
  for (const auto& c : cases) {
    const auto r = frameRequest("POST / HTTP/1.1\r\n" + c.headers + "\r\n\r\n" + payload, false);
    ASSERT_EQ(r.status, FrameStatus::ready) << c.headers;
    EXPECT_EQ(r.request.body, c.expectedBody) << c.headers;
  }
}

// One invalid UTF-8 byte makes the whole head unreadable. The request line then parses as empty
// (method empty, path /) and Content-Length is never seen, so the two body bytes go unused.
TEST(HttpFramingTest, HeaderThatIsNotUtf8ReadsAsAnEmptyRequestLine) {
  const auto r = frameRequest("POST /ack\xff HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false);
  ASSERT_EQ(r.status, FrameStatus::ready);
  EXPECT_EQ(r.request.method, "");
  EXPECT_EQ(r.request.path, "/");
  EXPECT_EQ(r.request.body, "") << "with the header unreadable the length is 0";
}

// Any Origin header, including the value null, and each Sec-Fetch header tried here give a 403
// reject with a fixed JSON error body.
TEST(HttpFramingTest, RefusesRequestsFromWebPages) {
  for (const std::string header :
       {"Origin: http://evil.example", "origin:null", "Sec-Fetch-Mode: no-cors", "sec-fetch-site: cross-site"}) {
    const auto r = frameRequest("POST / HTTP/1.1\r\n" + header + "\r\nContent-Length: 2\r\n\r\n{}", false);
    ASSERT_EQ(r.status, FrameStatus::reject) << header;
    EXPECT_EQ(r.rejection.status, "403 Forbidden");
    EXPECT_EQ(r.rejection.body, R"({"error":"forbidden"})");
  }
  // Also a GET read, and before the body has arrived.
  EXPECT_EQ(frameRequest("GET /responses HTTP/1.1\r\nOrigin: x\r\n\r\n", false).status, FrameStatus::reject);
  // The header check does not wait for the body: 99 bytes are declared and none have arrived, yet
  // the result is reject, not needMore.
  EXPECT_EQ(frameRequest("POST / HTTP/1.1\r\nSec-Fetch-Dest: empty\r\nContent-Length: 99\r\n\r\n", false).status,
            FrameStatus::reject);
  // A header that merely mentions the word is fine.
  EXPECT_EQ(frameRequest("GET /tabs HTTP/1.1\r\nX-Origin: x\r\n\r\n", false).status, FrameStatus::ready);
}

// The oversized head is kMaxHeaderBytes of filler plus the request line and header name. It is
// refused with 431 before any blank line arrives and again once the head is terminated, while an
// unterminated head 100 bytes under the limit just waits.
TEST(HttpFramingTest, LimitsHeaderAndBodySize) {
  const std::string bigHeader = "POST / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  auto r = frameRequest(bigHeader, false);
  EXPECT_EQ(r.status, FrameStatus::reject);
  EXPECT_EQ(r.rejection.status, "431 Request Header Fields Too Large");
  EXPECT_EQ(frameRequest(bigHeader + "\r\n\r\n", false).rejection.status, "431 Request Header Fields Too Large");
  EXPECT_EQ(frameRequest(std::string(kMaxHeaderBytes - 100, 'a'), false).status, FrameStatus::needMore);

  // One byte over kMaxBodyBytes is refused with 413 as soon as the head is read, without waiting
  // for the body.
  r = frameRequest("POST /attach HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", false);
  EXPECT_EQ(r.status, FrameStatus::reject);
  EXPECT_EQ(r.rejection.status, "413 Payload Too Large");
  // A length too large to represent is too large, not zero.
  r = frameRequest("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}", false);
  EXPECT_EQ(r.rejection.status, "413 Payload Too Large");
  // A length of exactly kMaxBodyBytes is allowed, so with no body bytes yet the framer waits.
  EXPECT_EQ(frameRequest("POST /attach HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n",
                         false)
                .status,
            FrameStatus::needMore);
}

// Content-Length counts UTF-8 bytes, not characters: 8 ASCII bytes plus 2 for the e-acute and 3
// for the CJK character give 13.
TEST(HttpFramingTest, ResponseHasThreeHeadersInOrderAndAByteLength) {
  EXPECT_EQ(serializeResponse({"200 OK", "{\"t\":\"\u00E9\u4E2D\"}"}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\n{\"t\":\"\u00E9\u4E2D\"}");
}

// The head written before a kept body is the serialized response up to its body.
TEST(HttpFramingTest, ResponseHeadIsTheResponseUpToItsBody) {
  // The cases cover an empty body, a short one, a non-200 status, and a body whose length has six
  // digits.
  const std::vector<LocalResponse> cases = {{"200 OK", ""},
                                            {"200 OK", "[]"},
                                            {"429 Too Many Requests", R"({"error":"busy, try again"})"},
                                            {"200 OK", std::string(123456, 'x')}};
  for (const auto& response : cases) {
    EXPECT_EQ(responseHead(response.status, response.body.size()) + response.body, serializeResponse(response))
        << response.status << " " << response.body.size();
  }
  // The largest 64-bit unsigned size, 2^64 - 1, must appear in full decimal, so the length is
  // neither narrowed nor truncated.
  EXPECT_EQ(responseHead("200 OK", 18446744073709551615ull),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18446744073709551615\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace deskwave
