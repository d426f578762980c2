#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deskwave::testing {

// A debug-log line as echoed to standard output, without its
// "[ResponseWatcher] [HH:mm:ss] " prefix; the whole line when it has none.
inline std::string logMessage(std::string_view echoedLine) {
  const auto end = echoedLine.find("] ", echoedLine.find("] ") + 2);
  return std::string(end == std::string_view::npos ? echoedLine : echoedLine.substr(end + 2));
}

}  // namespace deskwave::testing

namespace deskwave::testing {

// How many times `message` was logged among `messages` (as `logMessage`
// gives them), counting a folded "message … (repeated N times)" as N.
inline std::size_t occurrences(const std::vector<std::string>& messages, const std::string& message) {
  const std::string folded = message + " \u2026 (repeated ";
  std::size_t count = 0;
  for (const auto& line : messages) {
    if (line == message) ++count;
    else if (line.starts_with(folded)) count += std::stoul(line.substr(folded.size()));
  }
  return count;
}

}  // namespace deskwave::testing
