/*
 * Turns one `LogEvent` into one log line: the text alone or prefixed with the connection id and
 * peer, or a JSON object with a UTC timestamp. The caller picks the format and the time.
 */
#include "event_log.h"

#include <ctime>

namespace deskwave::relay {
namespace {

// RFC 3339 UTC with milliseconds: "2026-12-14T03:13:11.250Z".
std::string utcTime(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The milliseconds are what remains after flooring to whole seconds, so they always fall in
  // 0–999 and fit the three-digit field.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  // `gmtime_r` fills the caller's own `tm`, so no shared static buffer is involved.
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buffer;
}

}  // namespace

std::string formatLogEvent(LogFormat format, const LogEvent& event, std::chrono::system_clock::time_point now) {
  if (format == LogFormat::Text) {
    // A connection id of 0 marks the relay itself, which has no id or peer to show.
    if (event.connection == 0) return event.text;
    return "#" + std::to_string(event.connection) + " " + event.peer + " " + event.text;
  }
  nlohmann::json line = {{"time", utcTime(now)}, {"event", event.event}};
  if (event.connection != 0) {
    line["conn"] = event.connection;
    line["peer"] = event.peer;
  }
  line["msg"] = event.text;
  if (event.fields.is_object())
    for (const auto& [key, value] : event.fields.items())
      if (!line.contains(key)) line[key] = value;
  // Text from clients (room ids, paths) may hold invalid UTF-8: never throw on it.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace deskwave::relay
