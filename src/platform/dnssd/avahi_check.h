#pragma once

#include <optional>
#include <string>

namespace deskwave {

// Why the Avahi daemon, which announces this computer on the local network,
// cannot be reached on the system bus or is not ready; nullopt when it answers
// and runs. Blocks for at most a few seconds.
std::optional<std::string> avahiDaemonProblem();

}  // namespace deskwave
