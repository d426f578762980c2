/*
 * Runs a LocalServer on a real loopback socket and drives it through raw HTTP exchanges, checking
 * status lines, headers and bodies byte for byte. The fixture wires every server hook to vectors
 * that the tests inspect after `time->runUntilIdle`, and wires the providers to a fixed tab list
 * and a mutex-guarded outbox. Tests cover prompt and attachment delivery, the permission request
 * life cycle over HTTP and the relay, activity status, and limits on size, time, host names,
 * peers, origins and concurrent connections. A few tests build their own server to check start,
 * stop, a port already in use and an advertised host name.
 */
#include "local/local_server.h"

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/crypto/uuid.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/virtual_time.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// A real server on an ephemeral loopback port. Sockets run on a real pool;
// timers and the hooks posted to the main thread run in virtual time, so a
// test decides when they run with `time->advance` / `time->runUntilIdle`.
class LocalServerTest : public ::testing::Test {
 protected:
  // The hooks are set before start, so the first request already finds them. The logger appends
  // under the mutex, matching the locked read in printedLines.
  void SetUp() override {
    server = LocalServer::create(time->runtime(), io.pool(), nullptr, options(), [this](const std::string& line) {
      std::lock_guard lock(mutex);
      printed.push_back(line);
    });
    server->onMessage = [this](const std::string& target, const std::string& text) {
      messages.emplace_back(target, text);
    };
    server->onAttach = [this](const std::string& target, const std::string& text,
                              const std::vector<AttachedImage>& images) {
      attachments.push_back({target, text, images});
    };
    server->onPermAnswer = [this](const std::string& d) { answers.push_back(d); };
    server->onPermRequest = [this](const std::string& target, const std::string& detail) {
      lateRequests.emplace_back(target, detail);
    };
    // Two fixed tab names, one with a non-ASCII letter, which the /tabs byte-count test relies on.
    server->tabsProvider = [] { return std::vector<std::string>{"Cursor", "\u00C4rger"}; };
    // Returns a copy of the outbox under the lock, since tests change it while the server reads
    // it.
    server->responsesProvider = [this] {
      std::lock_guard lock(mutex);
      return outbox;
    };
    // Removes acknowledged items by id; an id not in the outbox simply matches nothing.
    server->ackHandler = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(mutex);
      std::erase_if(outbox, [&](const OutboxItem& i) { return std::find(ids.begin(), ids.end(), i.id) != ids.end(); });
    };
    server->start();
    // Port 0 asks for an ephemeral port, so the real one is read back after start.
    ASSERT_TRUE(server->port());
    port = *server->port();
  }

  // Virtual so a subclass can change limits. The host name desk makes desk, DESK.local,
  // desk.local. and desk:8765 acceptable Host values.
  virtual LocalServer::Options options() {
    LocalServer::Options o;
    o.port = 0;
    o.loopbackOnly = true;
    o.hostNames = {"desk"};
    return o;
  }
  std::vector<std::string> printedLines() {
    std::lock_guard lock(mutex);
    return printed;
  }

  // Opens a fresh connection for each call, sends the raw request, and parses whatever comes back.
  ParsedResponse call(const std::string& request) { return parseResponse(exchange(port, request)); }
  // The 200 is checked before parsing; a body that is not JSON makes nlohmann's parse throw.
  Json callJson(const std::string& request) {
    auto r = call(request);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << request;
    return Json::parse(r.body);
  }

  // Waits (bounded) until the server has taken up `count` timers, i.e. accepted connections.
  void waitForTimers(std::size_t count) {
    // Polls real time, not virtual time, because accepts happen on pool threads. The ten-second
    // cap keeps a server that never accepts from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (time->pendingTasks() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Waits (bounded) for something the connection threads do.
  template <class Condition>
  void waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  struct Attachment {
    std::string target;
    std::string text;
    std::vector<AttachedImage> images;
  };

  // io and time are declared before server, so they are destroyed after it.
  AsioRuntime io{2};
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<LocalServer> server;
  std::uint16_t port = 0;
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<Attachment> attachments;
  std::vector<std::string> answers;
  std::vector<std::pair<std::string, std::string>> lateRequests;
  // Guards printed, outbox and the kept body, which the logger and providers reach from connection
  // threads.
  std::mutex mutex;
  std::vector<OutboxItem> outbox;
};

TEST_F(LocalServerTest, PromptReachesTheHookOnTheMainThreadAndIsAnsweredAtOnce) {
  auto r = call(post("/", R"({"target":"cursor","text":"fix it","extra":1})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // The answer has exactly three headers; 15 is the byte length of the ok body.
  EXPECT_THAT(r.headers, ElementsAre("Content-Type: application/json", "Content-Length: 15", "Connection: close"));
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_THAT(messages, IsEmpty()) << "the hook is posted to the main thread";
  time->runUntilIdle();
  EXPECT_THAT(messages, ElementsAre(std::pair<std::string, std::string>("cursor", "fix it")));

  // A POST to another path and a PUT to /status?x both deliver prompts. The PUT body is the
  // 25-byte object plus four spaces, 29 in all, and the trailing spaces still parse.
  call(post("/some/other/path", R"({"target":"codex","text":"x"})"));
  call("PUT /status?x HTTP/1.1\r\nContent-Length: 29\r\n\r\n{\"target\":\"a\",\"text\":\"b\"}    ");
  time->runUntilIdle();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].first, "codex");
  EXPECT_EQ(messages[2].first, "a");
  // Starting logs exactly one line.
  EXPECT_THAT(printed, ElementsAre("HTTPServer state: ready"));
}

TEST_F(LocalServerTest, BodiesThatDoNotDecodeAreRefusedWithNoEffect) {
  // Each case is a body that lacks a required field, has a field of the wrong type, or is not an
  // object, spread over the endpoints that read JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", R"({"target":"cursor"})"},
      {"/", ""},
      {"/", "[1,2]"},
      {"/", R"({"target":5,"text":"x"})"},
      {"/ack", R"({"ids":"A"})"},
      {"/ack", R"({"ids":[1]})"},
      {"/perm-request", R"({"tool":"Bash","detail":"x","target":7})"},
      {"/perm-answer", R"({"id":"X"})"},
      {"/activity", R"({"target":"Claude"})"},
      {"/attach", R"({"target":"c","text":"","images":[{"name":"a"}]})"},
      {"/deliver", R"({"text":"x"})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = call(post(path, body));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << path << " " << body;
    EXPECT_EQ(r.body, R"({"error":"invalid json"})");
  }
  // Runs any posted hooks, so a body accepted by mistake would show in the vectors below. The
  // empty poll shows that no request was filed.
  time->runUntilIdle();
  EXPECT_THAT(messages, IsEmpty());
  EXPECT_THAT(attachments, IsEmpty());
  EXPECT_THAT(answers, IsEmpty());
  EXPECT_THAT(callJson(get("/perm-poll")), IsEmpty());
}

TEST_F(LocalServerTest, ResponsesStayUntilAcknowledged) {
  {
    std::lock_guard lock(mutex);
    // The second text holds a non-ASCII character, to check that it survives serialization
    // unchanged.
    outbox = {{"A1", "cursor", "one", "assistant"}, {"B2", "Claude", "caf\u00E9", "user"}};
  }
  // Polling twice returns the same two items: reading does not consume them.
  for (int poll = 0; poll < 2; ++poll) {
    auto list = callJson(get("/responses"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (Json{{"id", "B2"}, {"target", "Claude"}, {"text", "caf\u00E9"}, {"role", "user"}}));
  }
  // The unknown id in the ack is ignored and the known one is removed.
  EXPECT_EQ(callJson(post("/ack", R"({"ids":["A1","nope"]})")), (Json{{"status", "ok"}}));
  auto list = callJson(get("/responses"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "B2");
}

TEST_F(LocalServerTest, TabsDeclareTheirLengthInBytes) {
  // The count is brackets and comma 3, quoted Cursor 8, quoted Ärger 8, so 19 bytes in all; a
  // length taken from characters would say 18.
  auto r = call(get("/tabs"));
  EXPECT_EQ(r.body, "[\"Cursor\",\"\u00C4rger\"]");
  EXPECT_EQ(r.headers[1], "Content-Length: " + std::to_string(r.body.size()));
  EXPECT_EQ(r.body.size(), 19u) << "\"Ä\" takes two bytes";
}

TEST_F(LocalServerTest, HealthReportsPauseForAnyBodyOrNone) {
  // Any method and any body, even one that is not JSON, answer with the pause flag.
  EXPECT_EQ(call(get("/health")).body, R"({"paused":false})");
  EXPECT_EQ(call(post("/health", "not json")).body, R"({"paused":false})");
  server->setPaused(true);
  EXPECT_EQ(call(post("/health", "")).body, R"({"paused":true})");
}

TEST_F(LocalServerTest, PermissionRequestLifecycle) {
  // The answer carries only the new id, a canonical UUID that the later lookups use.
  auto filed = callJson(post("/perm-request", R"({"tool":"Bash","detail":"npm test"})"));
  const std::string id = filed["id"];
  EXPECT_TRUE(isCanonicalUuid(id));
  EXPECT_EQ(filed.size(), 1u);
  EXPECT_THAT(callJson(get("/perm-poll")), IsEmpty()) << "not listed during its first 1.5 s";
  EXPECT_EQ(callJson(get("/perm-result?id=" + id))["decision"], "pending");

  // 1.6 s passes the strict 1.5 s delay, so the request is listed with the default target filled
  // in and an empty options array.
  time->advance(Seconds(1.6));
  auto poll = callJson(get("/perm-poll"));
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(
      poll[0],
      (Json{{"id", id}, {"tool", "Bash"}, {"detail", "npm test"}, {"target", "Claude"}, {"options", Json::array()}}));
  time->advance(Seconds(0.3));  // 1.9 s: still open, so the phone is told
  EXPECT_THAT(lateRequests, ElementsAre(std::pair<std::string, std::string>("Claude", "npm test")));

  // Answering runs onPermAnswer through virtual time and takes the request off the list. It leaves
  // a decision that reads the same on every lookup, even with other query parameters around id.
  callJson(post("/perm-answer", "{\"id\":\"" + id + "\",\"decision\":\"allow\"}"));
  time->runUntilIdle();
  EXPECT_THAT(answers, ElementsAre("allow"));
  EXPECT_THAT(callJson(get("/perm-poll")), IsEmpty());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(callJson(get("/perm-result?x=1&id=" + id))["decision"], "allow");
  // Without an id the result is pending rather than an error.
  EXPECT_EQ(callJson(get("/perm-result"))["decision"], "pending");
}

TEST_F(LocalServerTest, ARequestSettledWithinItsDelayIsNeverAnnounced) {
  // This request is answered at 1.0 s, inside the delay, and perm-done with an empty body then
  // clears the other. So by 6 s neither was announced to onPermRequest or listed.
  const std::string answered =
      callJson(post("/perm-request", R"({"tool":"Edit","detail":"a","target":"Codex"})"))["id"];
  callJson(post("/perm-request", R"({"tool":"Edit","detail":"b"})"));
  time->advance(Seconds(1.0));
  callJson(post("/perm-answer", "{\"id\":\"" + answered + "\",\"decision\":\"deny\"}"));
  callJson(post("/perm-done", ""));
  time->advance(Seconds(5));
  EXPECT_THAT(lateRequests, IsEmpty());
  EXPECT_THAT(callJson(get("/perm-poll")), IsEmpty());
  EXPECT_EQ(callJson(get("/perm-result?id=" + answered))["decision"], "deny") << "decisions outlive /perm-done";
}

TEST_F(LocalServerTest, DecisionsWithQuotesStayValidJson) {
  // Quotes and a backslash in the decision must come back escaped. The id Q was never filed, yet
  // its decision is recorded.
  const std::string decision = R"(say "hi" \ ok)";
  callJson(post("/perm-answer", Json{{"id", "Q"}, {"decision", decision}}.dump()));
  EXPECT_EQ(callJson(get("/perm-result?id=Q"))["decision"], decision);
}

// The phone on the relay gets the very bodies the endpoints answer, and its
// answers are recorded as "/perm-answer" records them.
TEST_F(LocalServerTest, TheRelaysSnapshotsAndAnswersAreTheEndpoints) {
  // The request is filed at the virtual start and listed after 1.6 s. Both snapshot methods are
  // then compared with the HTTP bodies.
  const std::string id = callJson(post("/perm-request", R"({"tool":"Bash","detail":"npm test"})"))["id"];
  callJson(post("/activity", R"({"target":"Claude","suppressed":false})"));
  server->updatePartial("Claude", "Half a reply");
  time->advance(Seconds(1.6));
  EXPECT_EQ(server->permPollBody(), call(get("/perm-poll")).body);
  EXPECT_EQ(server->statusBody(), call(get("/status")).body);
  EXPECT_EQ(Json::parse(server->permPollBody()).size(), 1u);

  // answerPermission records the decision as /perm-answer would, so the result reads deny and the
  // poll becomes the empty array.
  server->answerPermission(id, "deny");
  EXPECT_EQ(callJson(get("/perm-result?id=" + id))["decision"], "deny");
  EXPECT_EQ(server->permPollBody(), "[]");
}

TEST_F(LocalServerTest, ActivityReportsDriveTheStatus) {
  // With no tab working, status is an empty JSON object, not an empty array.
  EXPECT_EQ(callJson(get("/status")), Json::object());
  callJson(post("/activity", R"({"target":"Claude","suppressed":false})"));
  callJson(post("/activity", R"({"target":"Codex","suppressed":false,"event":"pre","tool":"Bash"})"));
  server->updatePartial("Claude", "Half a reply");
  // since is seconds since the epoch as a double, here the virtual clock's first instant. The
  // partial key is left out entirely for a tab that has none.
  auto status = callJson(get("/status"));
  EXPECT_EQ(status["Claude"]["activity"], "Thinking");
  EXPECT_EQ(status["Claude"]["partial"], "Half a reply");
  EXPECT_DOUBLE_EQ(status["Claude"]["since"].get<double>(), 1767225600.0);
  EXPECT_EQ(status["Codex"]["activity"], "Thinking") << "an event without an activity is Thinking";
  EXPECT_FALSE(status["Codex"].contains("partial"));

  // With suppressed true, the event in the same report is ignored and that tab's turn ends.
  callJson(post("/activity", R"({"target":"Codex","suppressed":true,"event":"pre","activity":"Editing"})"));
  status = callJson(get("/status"));
  EXPECT_FALSE(status.contains("Codex")) << "suppressed ignores the event";
}

TEST_F(LocalServerTest, StatusShowsPromptsWaitingToBeTyped) {
  callJson(post("/activity", R"({"target":"Claude","suppressed":false})"));
  const auto alone = call(get("/status")).body;
  // A waiting tab with no turn still appears, at its waiting time five seconds after the start and
  // with no partial key.
  server->setWaiting({{"Zed", std::chrono::sys_days(std::chrono::January / 1 / 2026) + std::chrono::seconds(5)}});
  auto status = callJson(get("/status"));
  EXPECT_EQ(status["Zed"], (Json{{"since", 1767225605.0}, {"activity", "Waiting to be typed"}}));
  EXPECT_EQ(status["Claude"]["activity"], "Thinking");
  server->setWaiting({});
  EXPECT_EQ(call(get("/status")).body, alone) << "with nothing waiting the answer is as before, byte for byte";
}

// The "/status" body is kept between changes: each change below must show in
// the next answer, and the relay's snapshot is the same body.
TEST_F(LocalServerTest, StatusFollowsEveryChangeOfTheTable) {
  // start + 7 s is expected as 1767225607.0, so start is the clock's first instant, 1767225600 s,
  // the same since every turn below shows.
  const auto start = std::chrono::sys_days(std::chrono::January / 1 / 2026);
  struct Step {
    const char* name;
    std::function<void()> apply;
    Json expected;
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, Json::object()},
      {"hook starts a turn",
       [&] { callJson(post("/activity", R"({"target":"Claude","suppressed":false})")); },
       {{"Claude", {{"since", 1767225600.0}, {"activity", "Thinking"}}}}},
      {"hook reports a tool",
       [&] {
         callJson(post("/activity",
                       R"({"target":"Claude","suppressed":false,"event":"pre","tool":"Bash","activity":"Testing"})"));
       },
       {{"Claude", {{"since", 1767225600.0}, {"activity", "Testing"}}}}},
      {"partial text",
       [&] { server->updatePartial("Claude", "caf\u00E9 \"q\""); },
       {{"Claude", {{"since", 1767225600.0}, {"activity", "Testing"}, {"partial", "caf\u00E9 \"q\""}}}}},
      {"a prompt waits",
       [&] {
         server->setWaiting({{"Codex", start + std::chrono::seconds(7)}});
       },
       {{"Claude", {{"since", 1767225600.0}, {"activity", "Testing"}, {"partial", "caf\u00E9 \"q\""}}},
        {"Codex", {{"since", 1767225607.0}, {"activity", "Waiting to be typed"}}}}},
      {"it is typed",
       [&] { server->setWaiting({}); },
       {{"Claude", {{"since", 1767225600.0}, {"activity", "Testing"}, {"partial", "caf\u00E9 \"q\""}}}}},
      {"the turn ends", [&] { server->setSuppressed("Claude", true); }, Json::object()},
      {"the bridge starts a turn",
       [&] { server->startTurn("Cursor"); },
       {{"Cursor", {{"since", 1767225600.0}, {"activity", "Thinking"}}}}},
  };
  // Each answer must parse to the expected object and equal the relay body byte for byte. Its
  // declared length must also match its byte count, which the é and the escaped quotes make differ
  // from the character count.
  for (const auto& step : steps) {
    step.apply();
    const auto r = call(get("/status"));
    EXPECT_EQ(Json::parse(r.body), step.expected) << step.name;
    EXPECT_EQ(r.body, server->statusBody()) << step.name;
    EXPECT_EQ(r.headers[1], "Content-Length: " + std::to_string(r.body.size())) << step.name;
  }
}

// With the outbox's kept body installed, "/responses" answers with those bytes;
// without one (null) it serializes the items as before.
TEST_F(LocalServerTest, ResponsesAnswerTheKeptBodyWhenThereIsOne) {
  {
    std::lock_guard lock(mutex);
    outbox = {{"A1", "cursor", "from the items", "assistant"}};
  }
  std::shared_ptr<const std::string> kept;
  // Returns null until a body is installed, reading it under the same mutex as the outbox.
  server->responsesBodyProvider = [&] {
    std::lock_guard lock(mutex);
    return kept;
  };
  const auto serialized = outboxItemsToJson({{"A1", "cursor", "from the items", "assistant"}});
  EXPECT_EQ(call(get("/responses")).body, serialized) << "no kept body yet";

  {
    std::lock_guard lock(mutex);
    // The kept body names an item that is not in the outbox, so an answer carrying K1 can only
    // come from the kept bytes.
    kept = std::make_shared<const std::string>(outboxItemsToJson({{"K1", "Claude", "kept \u00E9", "user"}}));
  }
  for (int poll = 0; poll < 2; ++poll) {
    const auto r = call(get("/responses"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, *kept);
    EXPECT_EQ(r.headers[1], "Content-Length: " + std::to_string(kept->size()));
  }
  // Calling handle directly with the same path gives the same kept bytes as the socket does.
  EXPECT_EQ(server->handle(LocalRequest{"GET", "/responses", "", false, {}, ""}).body, *kept);
}

TEST_F(LocalServerTest, AttachPassesImagesInOrderAlsoWhenThereAreNone) {
  // An empty image array is accepted and delivered as an attachment with no images.
  callJson(post("/attach", R"({"target":"claude","text":"","images":[]})"));
  callJson(post("/attach",
                R"({"target":"Code","text":"see","images":[{"name":"a.png","b64":"QQ=="},{"name":"b","b64":"??"}]})"));
  time->runUntilIdle();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_THAT(attachments[0].images, IsEmpty());
  ASSERT_EQ(attachments[1].images.size(), 2u);
  EXPECT_EQ(attachments[1].images[0].name, "a.png");
  EXPECT_EQ(attachments[1].images[1].base64, "??");
}

TEST_F(LocalServerTest, ABodySplitOverSeveralReadsIsHandledOnce) {
  RawConnection c(port);
  // The header announces the sum of the three parts, and the 20 ms pauses split the body across
  // reads. The prompt must still be delivered exactly once.
  const std::vector<std::string> parts = {R"({"target":"curs)", R"(or","text")", R"(:"split"})"};
  c.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(parts[0].size() + parts[1].size() + parts[2].size()) +
         "\r\n\r\n");
  for (const auto& part : parts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send(part);
  }
  EXPECT_EQ(parseResponse(c.readAll()).body, R"({"status":"ok"})");
  time->runUntilIdle();
  EXPECT_THAT(messages, ElementsAre(std::pair<std::string, std::string>("cursor", "split")));
}

TEST_F(LocalServerTest, APeerThatGivesUpEarlyGetsNoAnswer) {
  // One request stops inside the header. The other announces 50 bytes but sends 2 before closing
  // its write side, and neither gets a single byte back.
  for (const std::string partial :
       {"POST / HTTP/1.1\r\nContent-Len", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{}"}) {
    RawConnection c(port);
    c.send(partial);
    c.shutdownWrite();
    EXPECT_EQ(c.readAll(), "") << partial;
  }
  time->runUntilIdle();
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(LocalServerTest, BrowserRequestsAreRefusedAndHaveNoEffect) {
  // An Origin header alone is enough for a 403, even on a well-formed prompt.
  auto r = call(
      "POST / HTTP/1.1\r\nOrigin: https://example.com\r\nContent-Length: 29\r\n\r\n"
      "{\"target\":\"a\",\"text\":\"rm\"}   ");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(r.body, R"({"error":"forbidden"})");
  // A Sec-Fetch-Site of cross-site is refused the same way, here on /ack.
  r = call("POST /ack HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 12\r\n\r\n{\"ids\":[\"A\"]}");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
  time->runUntilIdle();
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(LocalServerTest, OversizedRequestsAreRefusedWithoutReadingThem) {
  // A Content-Length of 100 MiB is refused from the header alone; no body is ever sent.
  auto r = call("POST /attach HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Payload Too Large");

  // A client that streams 100 MB without ever ending its header is cut off.
  RawConnection flood(port);
  std::atomic<bool> stop{false};
  // Streams up to one hundred 1 MiB chunks into a single header line on its own thread; stop ends
  // it once the refusal has been checked.
  std::thread sender([&] {
    const std::string chunk(1 << 20, 'a');
    flood.send("POST / HTTP/1.1\r\nX: ");
    for (int i = 0; i < 100 && !stop; ++i) flood.send(chunk);
  });
  // The header limit answers 431 while the sender may still be writing.
  EXPECT_EQ(parseResponse(flood.readAll()).statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(callJson(get("/tabs")).size(), 2u) << "others are served meanwhile";
  stop = true;
  sender.join();
}

TEST_F(LocalServerTest, AConnectionMustKeepDeliveringAndEndItsRequestWithinThirtySeconds) {
  // Both connect at virtual time 0. Waiting for four pending timers, two per connection, ensures
  // both were accepted before time moves.
  RawConnection idle(port);
  RawConnection slow(port);
  waitForTimers(4);
  EXPECT_EQ(callJson(get("/tabs")).size(), 2u);

  // Ten seconds without a byte close a connection; a byte restarts the count.
  time->advance(Seconds(6));
  // At 6 s the slow connection sends a full header. This restarts its ten-second count and
  // reserves room for its 10-byte body.
  slow.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  waitUntil([&] { return server->bodyBytesInUse() == 10; });
  ASSERT_EQ(server->bodyBytesInUse(), 10u) << "the server has read the header and holds room for the body";
  // At 9.9 s the idle connection, silent since 0 s, is still open; at 10 s it closes.
  time->advance(Seconds(3.9));
  EXPECT_FALSE(idle.closedWithin(0.05));
  time->advance(Seconds(0.1));
  EXPECT_TRUE(idle.closedWithin(5));
  EXPECT_FALSE(slow.closedWithin(0.05));
  // At 16 s the slow connection has been silent for ten seconds since its header at 6 s, so it
  // closes too.
  time->advance(Seconds(6));
  EXPECT_TRUE(slow.closedWithin(5));
  waitUntil([&] { return server->bodyBytesInUse() == 0; });
  EXPECT_EQ(server->bodyBytesInUse(), 0u) << "a closed connection gives its room back";
}

TEST_F(LocalServerTest, HoweverSteadilyItDeliversARequestMustBeWholeWithinThirtySeconds) {
  RawConnection trickle(port);
  // Two pending timers show that the single connection was accepted.
  waitForTimers(2);
  // Sends a byte at 0, 8, 16 and 24 s, each within ten seconds of the last, so the idle limit
  // never fires. The last step advances 5.9 s, to 29.9 s.
  for (int second = 0; second < 30; second += 8) {
    trickle.send("x");
    EXPECT_FALSE(trickle.closedWithin(0.05)) << second;
    time->advance(Seconds(second + 8 < 30 ? 8 : 30 - second - 0.1));
  }
  EXPECT_FALSE(trickle.closedWithin(0.05));
  time->advance(Seconds(0.1));
  // At 30 s from the connection the whole-request limit closes it, however steadily bytes arrived.
  EXPECT_TRUE(trickle.closedWithin(5));
}

TEST_F(LocalServerTest, AThousandConcurrentClientsAreAllAnswered) {
  // The 1000 clients and their 1000 accepted sockets share this process, so the soft descriptor
  // limit is raised to 2400 where the hard limit allows it.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2400 && limit.rlim_max >= 2400) {
    limit.rlim_cur = 2400;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Every request is sent before any answer is read, so all 1000 connections are open at once.
    clients.back()->send(get("/status"));
  }
  int answered = 0;
  for (auto& c : clients) answered += parseResponse(c->readAll()).statusLine == "HTTP/1.1 200 OK";
  EXPECT_EQ(answered, 1000);
}

TEST_F(LocalServerTest, OnlyNamesOfThisComputerAreServed) {
  outbox.push_back(OutboxItem{"ID1", "Cursor", "pending reply", "assistant"});
  // Accepted are loopback, private and link-local addresses, and the configured name in any case,
  // with .local, a trailing dot or a port. Names under localhost are accepted too.
  const std::string served[] = {"localhost", "127.0.0.1:8765", "[::1]:8765",  "192.168.1.20", "fe80::1",
                                "desk",      "DESK.local",     "desk.local.", "desk:8765",    "app.localhost"};
  for (const auto& host : served) {
    const auto r = call("GET /responses HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << host;
    EXPECT_THAT(r.body, ::testing::HasSubstr("pending reply")) << host;
  }
  EXPECT_EQ(call("GET /responses HTTP/1.1\r\n\r\n").statusLine, "HTTP/1.1 200 OK") << "no Host at all";

  // A rebinding page's own name: refused, and neither read nor acted upon.
  for (const std::string host : {"attacker.example", "desk.attacker.example", "localhost.attacker.example", "desk2"}) {
    // Names that only begin with or contain an accepted name are refused, and so is desk2. The
    // POST below checks that they also deliver nothing.
    auto r = call("GET /responses HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden") << host;
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("pending reply"))) << host;
    const std::string prompt = R"({"target":"a","text":"rm"})";
    r = call("POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(prompt.size()) + "\r\n\r\n" +
             prompt);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden") << host;
  }
  time->runUntilIdle();
  EXPECT_THAT(messages, IsEmpty());
}

// Stands for the DNS-SD daemon, which renamed this computer after a clash; it
// notes what is published ("+PORT") and withdrawn ("-").
class RenamedAdvertiser final : public ServiceAdvertiser {
 public:
  // Records only the port of each publication, as "+PORT".
  void advertise(const std::string&, const std::string&, std::uint16_t port) override {
    calls.push_back("+" + std::to_string(port));
  }
  void withdraw() override { calls.emplace_back("-"); }
  // Its capital letter differs from the Host value tested later, so host matching must ignore
  // case.
  std::string hostName() const override { return "Desk-2.local"; }
  std::vector<std::string> calls;
};

TEST(LocalServerStopTest, StopClosesThePortAndWithdrawsTheServiceAndStartOpensBoth) {
  AsioRuntime io{1};
  auto time = VirtualTime::create();
  auto advertiser = std::make_shared<RenamedAdvertiser>();
  LocalServer::Options options;
  options.port = 0;
  options.loopbackOnly = true;
  std::vector<std::string> printed;
  auto server = LocalServer::create(time->runtime(), io.pool(), advertiser, options,
                                    [&](const std::string& line) { printed.push_back(line); });
  // True when the port answers a /health request whose body has the paused key.
  const auto answersHealth = [](std::uint16_t port) {
    return testing::exchange(port, get("/health")).find("\"paused\"") != std::string::npos;
  };
  server->start();
  ASSERT_TRUE(server->port());
  const auto first = *server->port();
  EXPECT_TRUE(answersHealth(first));

  server->stop();
  server->stop();  // a second stop has nothing left to do
  EXPECT_EQ(server->port(), std::nullopt);
  // The old listener may close asynchronously, so its port is polled for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answersHealth(first) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(answersHealth(first)) << "the port no longer listens";

  server->start();
  ASSERT_TRUE(server->port());
  EXPECT_TRUE(answersHealth(*server->port()));
  // The withdrawal comes between the two publications, and each start publishes the port it then
  // holds.
  EXPECT_THAT(advertiser->calls, ElementsAre("+" + std::to_string(first), "-", "+" + std::to_string(*server->port())));
  EXPECT_THAT(printed, ElementsAre("HTTPServer state: ready", "HTTPServer state: stopped", "HTTPServer state: ready"));
}

TEST(LocalServerHostTest, TheNameDnsSdPublishesThisComputerUnderIsServed) {
  AsioRuntime io{1};
  auto time = VirtualTime::create();
  LocalServer::Options options;
  options.hostNames = {"desk"};
  auto server = LocalServer::create(time->runtime(), io.pool(), std::make_shared<RenamedAdvertiser>(), options,
                                    [](const std::string&) {});
  auto health = [&](const std::string& host) {
    // Calls handle directly, from a peer that is not loopback, with a Host header. The
    // advertiser's name in lowercase with a port is accepted, the configured desk.local still is,
    // and desk-3.local is not.
    return server->handle(LocalRequest{"GET", "/health", "", true, {{"host", host}}, "192.168.1.7"}).status;
  };
  EXPECT_EQ(health("desk-2.local:8765"), "200 OK");
  EXPECT_EQ(health("desk.local"), "200 OK");
  EXPECT_EQ(health("desk-3.local"), "403 Forbidden");
}

TEST_F(LocalServerTest, HookEndpointsAnswerOnlyProgramsOnThisComputer) {
  // Builds a request whose body counts as read, except a GET, which has none. The last field is
  // the peer address.
  auto request = [](std::string method, std::string path, std::string body, std::string peer) {
    LocalRequest r{std::move(method), std::move(path), std::move(body), true, {}, std::move(peer)};
    if (r.method == "GET") r.bodyRead = false;
    return r;
  };
  const std::string hookCalls[][3] = {
      {"POST", "/perm-request", R"({"tool":"Bash","detail":"rm -rf /"})"},
      {"POST", "/activity", R"({"target":"Claude","suppressed":false})"},
      {"POST", "/perm-done", "{}"},
      {"GET", "/perm-result?id=X", ""},
  };
  // One question is filed, so a refused /perm-done that had been honored anyway would show as an
  // empty list.
  server->filePermission({"Q1", "Question", "Which?", "Claude", time->clock()->now(), {{{"label", "A"}}}});
  for (const auto& [method, path, body] : hookCalls) {
    // A private IPv4, a link-local IPv6 and an IPv4-mapped private address are each refused on
    // every hook endpoint.
    for (const std::string peer : {"192.168.1.7", "fe80::2", "::ffff:10.0.0.3"}) {
      EXPECT_EQ(server->handle(request(method, path, body, peer)).status, "403 Forbidden") << path << " " << peer;
    }
  }
  // The list is read 5 s ahead, so a request that a refused call had filed would be past its delay
  // and show.
  EXPECT_EQ(server->permissions().list(time->clock()->now() + std::chrono::seconds(5)).size(), 1u)
      << "nothing filed or cleared";
  EXPECT_TRUE(server->activity().snapshot().empty());

  for (const std::string peer : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(server->handle(request("POST", "/activity", R"({"target":"Claude","suppressed":false})", peer)).status,
              "200 OK")
        << peer;
  }
  // The phone's own endpoints stay open to the network.
  EXPECT_EQ(server->handle(request("POST", "/", R"({"target":"a","text":"b"})", "192.168.1.7")).status, "200 OK");
  EXPECT_EQ(server->handle(request("POST", "/perm-answer", R"({"id":"Q1","decision":"A"})", "192.168.1.7")).status,
            "200 OK");
}

TEST_F(LocalServerTest, PermDoneWithAnIdWithdrawsOnlyThatRequest) {
  const auto first = callJson(post("/perm-request", R"({"tool":"Bash","detail":"one"})"))["id"].get<std::string>();
  const auto second = callJson(post("/perm-request", R"({"tool":"Bash","detail":"two"})"))["id"].get<std::string>();
  // With an id only that request closes, and an unknown id closes nothing. An empty body closes
  // every open one.
  EXPECT_EQ(call(post("/perm-done", R"({"id":")" + first + R"("})")).body, R"({"status":"ok"})");
  EXPECT_FALSE(server->permissions().isOpen(first));
  EXPECT_TRUE(server->permissions().isOpen(second)) << "another session's request stays";
  call(post("/perm-done", R"({"id":"never-filed"})"));
  EXPECT_TRUE(server->permissions().isOpen(second));
  call(post("/perm-done", ""));
  EXPECT_FALSE(server->permissions().isOpen(second)) << "without an id the list is emptied as before";
}

TEST_F(LocalServerTest, JsonTooDeepOrTooLargeIsRefusedBeforeItIsBuilt) {
  // 100000 opening brackets, and a flat array of 150001 numbers, break the nesting and value
  // limits. A depth of four passes, so only that prompt is delivered.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string wide = "[";
  for (int i = 0; i < 150000; ++i) wide += "1,";
  wide += "1]";
  for (const auto& extra : {deep, wide}) {
    const auto r = call(post("/", R"({"target":"a","text":"b","extra":)" + extra + "}"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, R"({"error":"json nested too deeply or too many values"})");
  }
  EXPECT_EQ(call(post("/", R"({"target":"a","text":"b","extra":[[[[1]]]]})")).statusLine, "HTTP/1.1 200 OK");
  time->runUntilIdle();
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(LocalServerTest, HookFilingsPastTheirBoundsAreRefusedAndLoggedOnce) {
  // A 100000-byte detail is over the per-entry limit.
  const auto big = post("/perm-request", R"({"tool":"Bash","detail":")" + std::string(100000, 'x') + R"("})");
  auto r = call(big);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(r.body, R"({"error":"permission request too large"})");
  for (std::size_t i = 0; i < PermissionTable::kMaxOpenRequests; ++i)
    ASSERT_EQ(call(post("/perm-request", R"({"tool":"Bash","detail":"d"})")).statusLine, "HTTP/1.1 200 OK") << i;
  // Three more filings after the count is reached, each refused the same way.
  for (int i = 0; i < 3; ++i) {
    r = call(post("/perm-request", R"({"tool":"Bash","detail":"d"})"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(r.body, R"({"error":"too many open permission requests"})");
  }

  // A 300-byte tab name is refused as too large.
  r = call(post("/activity", R"({"target":")" + std::string(300, 't') + R"(","suppressed":false})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Payload Too Large");
  // Suppressed reports still register their tabs, so kMaxTabs of them fill the table. A new name
  // is then refused, while a known one is still accepted.
  for (std::size_t i = 0; i < ActivityTable::kMaxTabs; ++i)
    call(post("/activity", R"({"target":"T)" + std::to_string(i) + R"(","suppressed":true})"));
  r = call(post("/activity", R"({"target":"one too many","suppressed":false})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(call(post("/activity", R"({"target":"T3","suppressed":false})")).statusLine, "HTTP/1.1 200 OK");

  // Only permission refusals are counted: one 413 and three 429s within the minute give a single
  // line.
  const auto lines = printedLines();
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("HTTPServer: refused a permission request");
  });
  EXPECT_EQ(refusals, 1) << "four refusals within a minute, one line";
  // 61 s later the next refusal logs again and reports the three held back after the first line.
  time->advance(Seconds(61));
  call(post("/perm-request", R"({"tool":"Bash","detail":"d"})"));
  EXPECT_EQ(printedLines().back(),
            "HTTPServer: refused a permission request: too many open ones (and 3 more like it in the minute before)");
}

// A server with a small budget for the bodies it receives.
class LocalServerBudgetTest : public LocalServerTest {
 protected:
  // Lowers the shared body budget to 1000 bytes, so two 600-byte bodies cannot be held at once.
  LocalServer::Options options() override {
    auto o = LocalServerTest::options();
    o.bodyBudget = 1000;
    return o;
  }
};

TEST_F(LocalServerBudgetTest, BodiesBeyondTheSharedBudgetAreRefusedUntilRoomIsFree) {
  // The wrapper takes 24 bytes, so 576 x characters make the body exactly 600.
  const std::string body = R"({"target":"a","text":")" + std::string(600 - 24, 'x') + R"("})";
  ASSERT_EQ(body.size(), 600u);
  RawConnection slow(port);
  slow.send("POST / HTTP/1.1\r\nContent-Length: 600\r\n\r\n");
  waitUntil([&] { return server->bodyBytesInUse() == 600; });
  ASSERT_EQ(server->bodyBytesInUse(), 600u);

  // A second body still on its way would not fit: refused at its header.
  auto r = call("POST / HTTP/1.1\r\nContent-Length: 600\r\n\r\n");
  // 600 bytes held plus 600 announced is 1200, over the 1000 budget, so the second body is refused
  // as soon as its header is read.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(r.body, R"({"error":"busy, try again"})");
  EXPECT_EQ(call(post("/", R"({"target":"a","text":"small"})")).statusLine, "HTTP/1.1 200 OK")
      << "a request that arrives whole is not held up";

  // Completing the held body answers it and returns its 600 bytes to the budget, so a later
  // 600-byte body fits again.
  slow.send(body);
  EXPECT_EQ(parseResponse(slow.readAll()).statusLine, "HTTP/1.1 200 OK");
  waitUntil([&] { return server->bodyBytesInUse() == 0; });
  RawConnection later(port);
  later.send("POST / HTTP/1.1\r\nContent-Length: 600\r\n\r\n");
  waitUntil([&] { return server->bodyBytesInUse() == 600; });
  later.send(body);
  EXPECT_EQ(parseResponse(later.readAll()).statusLine, "HTTP/1.1 200 OK") << "room is free again";
  time->runUntilIdle();
  // The small prompt, the slow one and the later one make three deliveries.
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(LocalServerTest, AClientThatNeverTakesItsAnswerIsLetGo) {
  // An answer far larger than the sockets' buffers, which the client never reads.
  outbox.push_back(OutboxItem{"BIG", "Cursor", std::string(32 << 20, 'r'), "assistant"});
  RawConnection reader(port);
  // Two pending timers show the connection was accepted before the request goes out.
  waitForTimers(2);
  reader.send(get("/responses"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer fills the buffers
  EXPECT_EQ(server->openConnections(), 1u) << "the answer waits for the client";
  // After 30 virtual seconds the stalled answer is abandoned and the connection closed.
  time->advance(Seconds(30));
  waitUntil([&] { return server->openConnections() == 0; });
  EXPECT_EQ(server->openConnections(), 0u) << "its slot and buffers come back";
}

TEST(LocalServerStartTest, APortInUseIsReportedAndTheProgramGoesOn) {
  AsioRuntime io{1};
  auto time = VirtualTime::create();
  std::vector<std::string> printed;
  auto first =
      LocalServer::create(time->runtime(), io.pool(), nullptr, {0, true, 30.0, 256}, [](const std::string&) {});
  first->start();
  ASSERT_TRUE(first->port());
  // The second server asks for the port the first one holds. Binding fails, start logs one line,
  // leaves port empty and returns, so the test carries on.
  auto second = LocalServer::create(time->runtime(), io.pool(), nullptr, {*first->port(), true, 30.0, 256},
                                    [&](const std::string& line) { printed.push_back(line); });
  second->start();
  EXPECT_FALSE(second->port());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("HTTPServer: failed to create listener: ")) << printed[0];
}

}  // namespace
}  // namespace deskwave::testing
