#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"

namespace deskwave {

// The last part of a path or of a command's first word: "node" of "/usr/bin/node".
inline std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parent and child links of a process table, for walking up from an agent
// to the program that hosts its terminal, and down to what else that hosts.
class ProcessTree {
 public:
  explicit ProcessTree(std::vector<ProcessInfo> processes);

  // Absent (nullptr) when the process is not in the table.
  const ProcessInfo* find(std::int32_t pid) const;
  // The process's parent, its parent's parent …, as far as the table goes.
  std::vector<const ProcessInfo*> ancestors(std::int32_t pid) const;
  // Every process below `pid` (not `pid` itself).
  std::vector<const ProcessInfo*> descendants(std::int32_t pid) const;
  // Whether `pid` is `root` or lies below it.
  bool holds(std::int32_t root, std::int32_t pid) const;
  // The terminals that `pid` hosts (a terminal emulator's tabs and windows):
  // for each process below it with a terminal other than `pid`'s own, the
  // terminal of the top-most process on the way down that has one. A terminal
  // a program in a tab opens for its own commands is part of that tab.
  std::set<std::string> terminalsBelow(std::int32_t pid) const;

 private:
  std::vector<ProcessInfo> processes_;
  std::map<std::int32_t, std::size_t> byPid_;
  std::multimap<std::int32_t, std::int32_t> children_;
};

}  // namespace deskwave
