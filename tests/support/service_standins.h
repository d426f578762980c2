#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/child_process.h"

namespace deskwave::testing {

// The next code deskwave-accounts "mailed" to `email` (a password reset's when
// `reset`), read from its output; empty when none comes within `seconds` of a line.
std::string mailedCode(ChildProcess& accountService, const std::string& email, bool reset = false, double seconds = 30);

// The environment that points deskwave, its command line and its bridge, at
// the account service and relay stand-ins on loopback, in the temporary `home`:
// no session bus (the secrets go to the file in the configuration folder) and
// no applications but the home's own.
std::map<std::string, std::string> standinEnvironment(const std::filesystem::path& home, std::uint16_t accountsPort,
                                                      const std::string& clientId, const std::string& relayURL);

}  // namespace deskwave::testing
