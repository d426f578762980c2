#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace deskwave::testing {

// The next code deskwave-accounts "mailed" to `email` (a password reset's when
// `reset`), read from its output; empty when none comes within `seconds` of a line.
std::string mailedCode(ChildProcess& accountService, const std::string& email, bool reset = false, double seconds = 30);

// The command that starts deskwave-accounts (`binary`) on a free loopback port,
// keeping its accounts in `dataDir`. It runs without the test's LSAN_OPTIONS:
// their slow stack unwinding on every allocation (which the desktop's leak
// suppressions need) makes a sanitized service answer too late for its clients.
std::vector<std::string> accountServiceCommand(const std::string& binary, const std::filesystem::path& dataDir,
                                               const std::string& clientId);

// The environment that points deskwave, its command line and its bridge, at
// the account service and relay stand-ins on loopback, in the temporary `home`:
// no session bus (the secrets go to the file in the configuration folder) and
// no applications but the home's own.
std::map<std::string, std::string> standinEnvironment(const std::filesystem::path& home, std::uint16_t accountsPort,
                                                      const std::string& clientId, const std::string& relayURL);

}  // namespace deskwave::testing
