/*
 * Checks that the relay's metrics page is valid Prometheus text with the right counts, and that
 * log events render both as text lines and as one-line JSON. promtoolCheck pipes a page through
 * the external promtool linter via the shell, so these tests need promtool on the PATH. sample
 * pulls one numeric value out of a page by matching the start of a line exactly. The first test
 * renders a page from counters filled in by hand. The second reads /metrics from a running relay
 * after a scripted exchange through the RelayServiceTest fixture. The last compares formatLogEvent
 * output in both formats.
 */
#include "relay_metrics.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "event_log.h"
#include "relay_fixture.h"
#include "support/raw_http.h"

namespace deskwave::testing {
namespace {

using Json = nlohmann::json;
using relay::RelayMetrics;
using ::testing::HasSubstr;

// Runs promtool's linter over `page`; its output and exit status.
std::pair<int, std::string> promtoolCheck(const std::string& page) {
  // The process id in the name keeps test binaries that run at the same time from overwriting each
  // other's page; the linter reads the file through the shell's input redirect below.
  const auto file = std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << page;
  std::string output;
  // 2>&1 folds the linter's complaints into the captured output so a failing check prints them. A
  // missing promtool shows up as a nonzero exit status from the shell, not as a null pipe.
  FILE* pipe = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  // pclose returns a wait status. Only a normal exit yields the linter's own code; a death by
  // signal becomes -1, which never equals the 0 a passing check needs.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The value of the sample `name` (with its labels, as written), or -1.
double sample(const std::string& page, const std::string& name) {
  std::istringstream lines(page);
  // rfind with position 0 is a prefix test anchored at the line start. The trailing space in the
  // key stops "deskwave_relay_members" from matching a longer series name, and labels must be
  // spelt exactly as rendered, escapes included. For the line "deskwave_relay_members 4", the text
  // after the name and its space parses to 4.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  // -1 lets a test assert that a series is not on the page at all, as the round-trip time is
  // without a broker.
  return -1;
}

TEST(RelayMetricsTest, ThePageIsValidPrometheusTextWithEveryReasonListed) {
  RelayMetrics metrics;
  metrics.connectionsAccepted = 12;
  metrics.framesForwarded = 7;
  metrics.drops["rate"] = 3;
  metrics.drops["odd \"reason\"\n"] = 1;  // label values are escaped
  RelayMetrics::Gauges gauges;
  gauges.members = 4;
  // The page is rendered once without and once with a broker state, because the redis series
  // differ between the two.
  for (const bool withBroker : {false, true}) {
    std::optional<relay::RoomBroker::State> broker;
    // Of the state's positional fields, the page is checked only for reporting redis as configured
    // and a round trip of 0.0025 seconds.
    if (withBroker) broker = relay::RoomBroker::State{true, 0.0025, 2, 10, 9};
    const auto page = relay::renderPrometheus(metrics, gauges, broker);
    const auto [status, output] = promtoolCheck(page);
    EXPECT_EQ(status, 0) << output << page;
    EXPECT_EQ(sample(page, "deskwave_relay_connections_accepted_total"), 12);
    EXPECT_EQ(sample(page, "deskwave_relay_members"), 4);
    EXPECT_EQ(sample(page, R"(deskwave_relay_drops_total{reason="rate"})"), 3);
    EXPECT_EQ(sample(page, R"(deskwave_relay_drops_total{reason="slow_reader"})"), 0) << "listed before it happens";
    // The expected label is the escaped form. Inside the raw string the quotes are backslash-quote
    // and the newline is a backslash followed by n, which keeps the sample on one line where
    // sample() can find it.
    EXPECT_EQ(sample(page, R"(deskwave_relay_drops_total{reason="odd \"reason\"\n"})"), 1);
    EXPECT_EQ(sample(page, "deskwave_relay_redis_configured"), withBroker ? 1 : 0);
    // Without a broker the round-trip series is left out rather than written as zero, so sample
    // reports -1.
    EXPECT_EQ(sample(page, "deskwave_relay_redis_round_trip_seconds"), withBroker ? 0.0025 : -1);
  }
}

TEST_F(RelayServiceTest, MetricsCountWhatTheRelayForwardedAndDropped) {
  startRelay();
  // member() joins a room and next() reads one frame. Each bare next() here drains a joined or
  // peer_joined notice so that the counts below come only from the traffic under test.
  auto desktop = member("room");
  desktop->next();
  auto phone = member("room");
  phone->next();
  desktop->next();
  ASSERT_TRUE(phone->send(R"({"type":"message","data":"abcd"})"));
  ASSERT_TRUE(desktop->next());
  ASSERT_TRUE(phone->send("not json"));
  ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
  ASSERT_TRUE(phone->next());  // the pong: the frame before it was handled too

  // Sent as raw bytes so the exact status line and Content-Type header can be compared.
  const auto response = parseResponse(exchange(service->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
  // The full content type of the Prometheus 0.0.4 text format is required, not just text/plain.
  EXPECT_THAT(response.headers, ::testing::Contains("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  const auto& page = response.body;
  EXPECT_EQ(sample(page, "deskwave_relay_rooms"), 1);
  // Both members are counted as members and as open WebSocket connections.
  EXPECT_EQ(sample(page, "deskwave_relay_members"), 2);
  EXPECT_EQ(sample(page, "deskwave_relay_websocket_connections"), 2);
  EXPECT_EQ(sample(page, R"(deskwave_relay_drops_total{reason="malformed"})"), 1);
  EXPECT_EQ(sample(page, "deskwave_relay_frames_received_total"), 5);  // 2 joins, message, junk, ping
  // joined ×2, peer_joined, the message, the pong; each counted once written.
  EXPECT_EQ(sample(page, "deskwave_relay_frames_forwarded_total"), 5);
  EXPECT_EQ(sample(page, "deskwave_relay_redis_configured"), 0);
  // The live page must pass the linter too, not only the page built by hand.
  EXPECT_EQ(promtoolCheck(page).first, 0) << page;
}

TEST(RelayEventLogTest, TextLinesKeepTheirFormAndJsonLinesCarryTheFacts) {
  // The fields are, in order: connection number, peer address, event name, message and structured
  // fields, as the JSON comparison below shows.
  const relay::LogEvent joined{3,
                               "127.0.0.1:5000",
                               "joined",
                               "joined room abcdefgh\u2026 (2 members)",
                               {{"room", "abcdefgh\u2026"}, {"members", 2}}};
  // The text form is "#conn peer message"; the event name and the structured fields do not appear
  // in it.
  EXPECT_EQ(relay::formatLogEvent(relay::LogFormat::Text, joined),
            "#3 127.0.0.1:5000 joined room abcdefgh\u2026 (2 members)");
  // With connection 0 and no peer, the text line is the message alone, with no "#" prefix.
  EXPECT_EQ(relay::formatLogEvent(relay::LogFormat::Text, relay::LogEvent{0, {}, "relay", "stopping"}), "stopping");

  // A fixed instant in milliseconds makes the JSON "time" field deterministic; it is expected in
  // UTC with millisecond precision.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'681'991'250));
  const auto line = relay::formatLogEvent(relay::LogFormat::Json, joined, at);
  // One event per line: the JSON form must contain no raw newline.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // nlohmann::json compares objects by content, so the order of keys on the line is not under test
  // here.
  EXPECT_EQ(Json::parse(line), (Json{{"time", "2025-12-14T03:13:11.250Z"},
                                     {"event", "joined"},
                                     {"conn", 3},
                                     {"peer", "127.0.0.1:5000"},
                                     {"msg", "joined room abcdefgh\u2026 (2 members)"},
                                     {"room", "abcdefgh\u2026"},
                                     {"members", 2}}));

  // A client's bytes that are not UTF-8 never break a line, and a field cannot
  // overwrite the line's own keys.
  const relay::LogEvent odd{4, "p", "dropped", std::string("bad \xff byte"), {{"event", "forged"}}};
  // parse succeeds only if the line is valid JSON. Only the text before the bad byte is asserted,
  // which leaves open how the byte itself is written.
  const auto parsed = Json::parse(relay::formatLogEvent(relay::LogFormat::Json, odd, at));
  // The line's own "event" key wins over the forged one in the structured fields.
  EXPECT_EQ(parsed["event"], "dropped");
  EXPECT_THAT(parsed["msg"].get<std::string>(), HasSubstr("bad "));
}

}  // namespace
}  // namespace deskwave::testing
