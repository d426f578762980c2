#pragma once

#include <cstdint>
#include <string>

namespace deskwave::relay {

// The process's limit of open file descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
  std::uint64_t soft = 0;  // the one that holds; 0 when it cannot be read
  std::uint64_t hard = 0;
  std::string error;  // why the soft limit could not be raised, empty when it was (or already was the hard one)
};

// Raises the soft limit to the hard one, so that a busy relay is not stopped by
// a low default, and returns the limits that now hold.
DescriptorLimit raiseDescriptorLimit();

// The soft limit that holds now; 0 when it cannot be read.
std::uint64_t currentDescriptorLimit();

// Connections a process with `limit` descriptors can hold while keeping some
// for its own files and sockets (listening socket, log, the web app's files,
// the account service): a twentieth, at least 16.
std::uint64_t connectionsWithin(std::uint64_t limit);

}  // namespace deskwave::relay
