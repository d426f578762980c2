#include "support/mailed_code.h"

#include <regex>

namespace deskwave::testing {

std::string mailedCode(ChildProcess& accountService, const std::string& email, bool reset, double seconds) {
  const std::regex line(std::string(reset ? "reset code" : "code") + " for u-[0-9a-f-]+ \\(" +
                        std::regex_replace(email, std::regex("[.+]"), "\\$&") + "\\): ([0-9]{6})");
  while (auto next = accountService.nextLine(seconds)) {
    std::smatch m;
    if (std::regex_search(*next, m, line)) return m[1];
  }
  return {};
}

}  // namespace deskwave::testing
