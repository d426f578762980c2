#pragma once

// What the kernel says about a process (the relay under load, or the load
// generator itself), and the limits that decide how many sockets fit.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace relay_load {

// VmRSS of /proc/<pid>/status, in KiB.
std::optional<long> residentKiB(pid_t pid);

// User plus system CPU time used so far by all of the process's threads.
std::optional<double> cpuSeconds(pid_t pid);

// The soft "Max open files" of /proc/<pid>/limits (nullopt: unlimited or unreadable).
std::optional<long> openFileLimit(pid_t pid);

// Raises this process's soft RLIMIT_NOFILE to its hard limit; answers the new soft limit.
long raiseOpenFileLimit();

// The first and last port of /proc/sys/net/ipv4/ip_local_port_range.
std::pair<int, int> ephemeralPortRange();

// The median, 99th percentile and largest of a set of samples (all 0 when empty).
struct Spread {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
Spread spreadOf(std::vector<double> samples);

}  // namespace relay_load
