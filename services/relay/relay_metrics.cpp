/*
 * Renders the relay's counters, its gauges and the optional Redis broker state as Prometheus text
 * exposition. Page builds the text one metric at a time: metric() writes the HELP and TYPE header
 * lines, sample() writes one value line, and counter(), gauge() and byReason() pair the two.
 * renderPrometheus calls these in a fixed order and returns the accumulated text through take().
 */
#include "relay_metrics.h"

#include <cstdio>

namespace deskwave::relay {
namespace {

class Page {
 public:
  // Writes the two header lines that must come before a metric's samples. The help text is written
  // as given, so it must not contain a newline.
  void metric(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Writes one "name value" line, or "name{label="value"} value" when a label is given. Only the
  // label value is escaped.
  void sample(const char* name, std::uint64_t value, const char* label = nullptr, const std::string& labelValue = {}) {
    text_ += name;
    if (label != nullptr) {
      text_ += '{';
      text_ += label;
      text_ += "=\"";
      text_ += escaped(labelValue);
      text_ += "\"}";
    }
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  // "%.9g" keeps nine significant digits, so 0.0012 prints as "0.0012" and very large or very
  // small values switch to exponent form.
  void sample(const char* name, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    text_ += name;
    text_ += ' ';
    text_ += buffer;
    text_ += '\n';
  }
  void counter(const char* name, const char* help, std::uint64_t value) {
    metric(name, "counter", help);
    sample(name, value);
  }
  void gauge(const char* name, const char* help, std::uint64_t value) {
    metric(name, "gauge", help);
    sample(name, value);
  }
  // A counter by reason; the known reasons are always listed, at 0 until they happen.
  void byReason(const char* name, const char* help, std::initializer_list<const char*> known,
                const std::map<std::string, std::uint64_t>& counts) {
    metric(name, "counter", help);
    std::map<std::string, std::uint64_t> all;
    for (const char* reason : known) all[reason] = 0;
    for (const auto& [reason, count] : counts) all[reason] = count;
    for (const auto& [reason, count] : all) sample(name, count, "reason", reason);
  }
  // Moves the text out, so a second call returns an empty string (as a moved-from std::string left
  // valid but unspecified).
  std::string take() { return std::move(text_); }

 private:
  // Applies the label-value escaping of the text format: a backslash or a double quote gets a
  // preceding backslash, and a newline becomes the two characters \n.
  static std::string escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }
  std::string text_;
};

}  // namespace

std::string renderPrometheus(const RelayMetrics& metrics, const RelayMetrics::Gauges& gauges,
                             const std::optional<RoomBroker::State>& broker) {
  Page page;
  page.gauge("deskwave_relay_connections", "Open TCP connections, HTTP and WebSocket.", gauges.connections);
  page.gauge("deskwave_relay_websocket_connections", "Open WebSocket connections.", gauges.websockets);
  page.gauge("deskwave_relay_rooms", "Rooms with a member on this process.", gauges.rooms);
  page.gauge("deskwave_relay_members", "Room members joined on this process.", gauges.members);
  page.gauge("deskwave_relay_queued_bytes", "Bytes waiting to be written to members.", gauges.queuedBytes);
  page.gauge("deskwave_relay_descriptor_limit", "The process's limit of open file descriptors.",
             gauges.descriptorLimit);
  page.counter("deskwave_relay_connections_accepted_total", "TCP connections accepted.", metrics.connectionsAccepted);
  page.counter("deskwave_relay_accept_errors_total", "Failed accept calls (out of descriptors and others).",
               metrics.acceptErrors);
  page.byReason("deskwave_relay_connections_refused_total", "Connections closed at once by a connection limit.",
                {"total", "per_address"}, metrics.connectionsRefused);
  page.counter("deskwave_relay_frames_received_total", "WebSocket frames read from members.", metrics.framesReceived);
  page.counter("deskwave_relay_frames_forwarded_total", "Frames written to members, one per recipient.",
               metrics.framesForwarded);
  page.counter("deskwave_relay_bytes_forwarded_total", "Payload bytes of the frames written to members.",
               metrics.bytesForwarded);
  page.byReason("deskwave_relay_joins_refused_total", "Joins refused, by reason.",
                {"room_full", "too_many_rooms", "join_rate"}, metrics.joinsRefused);
  page.byReason("deskwave_relay_drops_total", "Frames dropped or members closed by a limit, by reason.",
                {"rate", "malformed", "oversize", "slow_reader", "memory"}, metrics.drops);
  // The configured gauge is always written, even at 0. The other Redis metrics appear only when a
  // broker state is passed.
  page.gauge("deskwave_relay_redis_configured", "1 when the relay shares its rooms through Redis.", broker ? 1 : 0);
  if (broker) {
    page.gauge("deskwave_relay_redis_up", "1 while the relay is connected to Redis.", broker->connected ? 1 : 0);
    // The round trip is a fractional number of seconds, so it uses the double overload of sample()
    // instead of gauge().
    page.metric("deskwave_relay_redis_round_trip_seconds", "gauge", "Last measured round trip to Redis.");
    page.sample("deskwave_relay_redis_round_trip_seconds", broker->roundTripSeconds);
    page.counter("deskwave_relay_redis_reconnects_total", "Connections to Redis made again after a loss.",
                 broker->reconnects);
    page.counter("deskwave_relay_redis_published_total", "Frames published to other processes.", broker->published);
    page.counter("deskwave_relay_redis_delivered_total", "Frames received from other processes.", broker->delivered);
  }
  return page.take();
}

}  // namespace deskwave::relay
