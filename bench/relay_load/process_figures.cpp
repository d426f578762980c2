/*
 * Reads a process's resident memory, CPU time and open-file limit from procfs, raises this
 * process's own descriptor limit, reads the ephemeral port range, and reduces samples to
 * percentiles. Each procfs reader returns nullopt when the file or field cannot be read, so a
 * relay that has exited shows as unreadable instead of stopping the run.
 */
#include "process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace relay_load {

std::optional<long> residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // std::stol skips the blanks after "VmRSS:" and stops at the " kB" unit, so the number comes
    // out in KiB as written.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name (field 2) may hold blanks; the fields after it are counted from its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The +2 skips the ')' and the blank after it, so the stream starts at field 3, the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> user >> system)) return std::nullopt;
  // utime and stime are counted in clock ticks, turned into seconds with _SC_CLK_TCK.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<long> openFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The soft limit is the first column after the 14-character "Max open files" label; the hard
    // limit follows it.
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::nullopt;
    try {
      return std::stol(soft);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

long raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  // -1 stands both for a failed getrlimit and for an unlimited soft limit.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

std::pair<int, int> ephemeralPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;  // the kernel's default
  in >> low >> high;
  return {low, high};
}

Spread spreadOf(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // Nearest rank: with 200 samples p99 is ceil(198) - 1 = index 197, the 198th smallest; with
    // one sample every percentile is that sample.
    const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
  };
  return {at(0.50), at(0.99), samples.back()};
}

}  // namespace relay_load
