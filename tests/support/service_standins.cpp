/*
 * Helpers that point deskwave tests at the account service: reading a code from its output,
 * building its command line and building the environment.
 */
#include "support/service_standins.h"

#include <regex>

namespace deskwave::testing {

std::string mailedCode(ChildProcess& accountService, const std::string& email, bool reset, double seconds) {
  // The email's '.' and '+' are escaped so they match literally inside the pattern "code for
  // u-<id> (<email>): <six digits>".
  const std::regex line(std::string(reset ? "reset code" : "code") + " for u-[0-9a-f-]+ \\(" +
                        std::regex_replace(email, std::regex("[.+]"), "\\$&") + "\\): ([0-9]{6})");
  // Each line that does not match is consumed and lost to later readers.
  while (auto next = accountService.nextLine(seconds)) {
    std::smatch m;
    if (std::regex_search(*next, m, line)) return m[1];
  }
  return {};
}

std::vector<std::string> accountServiceCommand(const std::string& binary, const std::filesystem::path& dataDir,
                                               const std::string& clientId) {
  return {"/usr/bin/env", "-u",     "LSAN_OPTIONS",   binary,        "--listen",
          "127.0.0.1:0",  "--data", dataDir.string(), "--client-id", clientId};
}

std::map<std::string, std::string> standinEnvironment(const std::filesystem::path& home, std::uint16_t accountsPort,
                                                      const std::string& clientId, const std::string& relayURL) {
  // XDG_DATA_DIRS then names an existing but empty folder.
  std::filesystem::create_directories(home / "system-share");
  return {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
      {"XDG_DATA_DIRS", (home / "system-share").string()},
      {"DESKWAVE_COGNITO_ENDPOINT", "http://127.0.0.1:" + std::to_string(accountsPort) + "/"},
      {"DESKWAVE_COGNITO_CLIENT_ID", clientId},
      {"DESKWAVE_RELAY_URL", relayURL},
  };
}

}  // namespace deskwave::testing
