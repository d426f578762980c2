/*
 * Reads and raises the process's RLIMIT_NOFILE soft limit and works out how many connections fit
 * under a given limit. An unlimited value is turned into a finite number before anything is
 * returned.
 */
#include "descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace deskwave::relay {
namespace {

std::uint64_t finite(rlim_t value) {
  // An unlimited value is taken as the largest count a descriptor number can reach.
  return value == RLIM_INFINITY ? std::uint64_t(1) << 31 : static_cast<std::uint64_t>(value);
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  // `setrlimit` is only tried when the soft limit is below the hard one. If it fails, the old
  // limits stay in `limit`, so the result still reports what holds, with the errno text beside it.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    else result.error = std::strerror(errno);
  }
  result.soft = finite(limit.rlim_cur);
  result.hard = finite(limit.rlim_max);
  return result;
}

std::uint64_t currentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return finite(limit.rlim_cur);
}

std::uint64_t connectionsWithin(std::uint64_t limit) {
  // For example, a limit of 1024 reserves max(16, 51) = 51 and leaves 973. A limit of 100 reserves
  // 16 and leaves 84. A limit of 16 or less leaves 0.
  const std::uint64_t reserve = std::max<std::uint64_t>(16, limit / 20);
  return limit > reserve ? limit - reserve : 0;
}

}  // namespace deskwave::relay
