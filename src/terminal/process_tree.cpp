/*
 * Indexes one snapshot of the process table by pid and by parent, so that lookups and walks up or
 * down never reread the table. The constructor fills both indexes once. ancestors and descendants
 * keep a seen set so that a table with a loop still ends. holds and terminalsBelow are built on
 * those two walks.
 */
#include "terminal/process_tree.h"

namespace deskwave {

ProcessTree::ProcessTree(std::vector<ProcessInfo> processes) : processes_(std::move(processes)) {
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    byPid_[processes_[i].pid] = i;
    // A process that names itself as its parent is not linked as its own child.
    if (processes_[i].ppid != processes_[i].pid) children_.emplace(processes_[i].ppid, processes_[i].pid);
  }
}

const ProcessInfo* ProcessTree::find(std::int32_t pid) const {
  const auto it = byPid_.find(pid);
  return it == byPid_.end() ? nullptr : &processes_[it->second];
}

std::vector<const ProcessInfo*> ProcessTree::ancestors(std::int32_t pid) const {
  std::vector<const ProcessInfo*> out;
  std::set<std::int32_t> seen{pid};  // a table read while processes come and go may hold a loop
  const auto* process = find(pid);
  // The walk stops at the first parent that is missing from the table or already seen: if 10's
  // parent is 20 and 20's parent is 10, ancestors(10) is just [20].
  while (process && seen.insert(process->ppid).second) {
    process = find(process->ppid);
    if (process) out.push_back(process);
  }
  return out;
}

std::vector<const ProcessInfo*> ProcessTree::descendants(std::int32_t pid) const {
  std::vector<const ProcessInfo*> out;
  std::set<std::int32_t> seen{pid};
  std::vector<std::int32_t> pending{pid};
  while (!pending.empty()) {
    const auto parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children_.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // The walk is depth-first, using `pending` as a stack, and a pid reached a second time is
      // skipped, so loops in the table end.
      if (!seen.insert(it->second).second) continue;
      if (const auto* child = find(it->second)) out.push_back(child);
      pending.push_back(it->second);
    }
  }
  return out;
}

bool ProcessTree::holds(std::int32_t root, std::int32_t pid) const {
  if (root == pid) return true;
  for (const auto* above : ancestors(pid))
    if (above->pid == root) return true;
  return false;
}

std::set<std::string> ProcessTree::terminalsBelow(std::int32_t pid) const {
  const auto* self = find(pid);
  // With `pid` itself absent from the table, any process with a terminal counts as hosted.
  const auto hosted = [&](const ProcessInfo& p) { return p.tty && (!self || p.tty != self->tty); };
  std::set<std::string> out;
  for (const auto* below : descendants(pid)) {
    if (!hosted(*below)) continue;
    const ProcessInfo* top = below;
    // Climbs towards `pid` and keeps the highest hosted ancestor. If a tab on pts/1 runs a program
    // that opened pts/5, that program's process reports pts/1, not pts/5.
    for (const auto* above : ancestors(below->pid)) {
      if (above->pid == pid) break;
      if (hosted(*above)) top = above;
    }
    out.insert(*top->tty);
  }
  return out;
}

}  // namespace deskwave
