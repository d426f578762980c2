#pragma once

#include <string>
#include <string_view>

namespace deskwave::testing {

// A debug-log line as echoed to standard output, without its
// "[ResponseWatcher] [HH:mm:ss] " prefix; the whole line when it has none.
inline std::string logMessage(std::string_view echoedLine) {
  const auto end = echoedLine.find("] ", echoedLine.find("] ") + 2);
  return std::string(end == std::string_view::npos ? echoedLine : echoedLine.substr(end + 2));
}

}  // namespace deskwave::testing
