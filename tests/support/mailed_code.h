#pragma once

#include <string>

#include "support/child_process.h"

namespace deskwave::testing {

// The next code deskwave-accounts "mailed" to `email` (a password reset's when
// `reset`), read from its output; empty when none comes within `seconds` of a line.
std::string mailedCode(ChildProcess& accountService, const std::string& email, bool reset = false, double seconds = 30);

}  // namespace deskwave::testing
