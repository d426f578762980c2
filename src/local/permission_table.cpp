#include "local/permission_table.h"

#include <algorithm>

namespace deskwave {

void PermissionTable::file(PermissionEntry entry) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(entry));
}

namespace {

double secondsBetween(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }

std::size_t entryBytes(const PermissionEntry& e) { return e.tool.size() + e.detail.size() + e.target.size(); }

}  // namespace

PermissionTable::Filing PermissionTable::fileRequest(PermissionEntry entry, WallTime now) {
  if (entryBytes(entry) > kMaxEntryBytes) return Filing::tooLarge;
  std::lock_guard lock(mutex_);
  dropExpired(now);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& e : pending_) {
    if (!e.options.empty()) continue;
    ++count;
    bytes += entryBytes(e);
  }
  if (count >= kMaxOpenRequests || bytes + entryBytes(entry) > kMaxOpenRequestBytes) return Filing::tooMany;
  pending_.push_back(std::move(entry));
  return Filing::filed;
}

void PermissionTable::dropExpired(WallTime now) {
  std::erase_if(pending_,
                [&](const PermissionEntry& e) { return e.options.empty() && secondsBetween(e.ts, now) > kLifetime; });
  std::erase_if(decisions_, [&](const auto& entry) { return secondsBetween(entry.second.at, now) > kLifetime; });
}

std::vector<PermissionEntry> PermissionTable::list(WallTime now) const {
  std::lock_guard lock(mutex_);
  std::vector<PermissionEntry> out;
  for (const auto& e : pending_) {
    const double age = secondsBetween(e.ts, now);
    if (!e.options.empty() || (age > kRequestListingDelay && age <= kLifetime)) out.push_back(e);
  }
  return out;
}

void PermissionTable::answer(const std::string& id, const std::string& decision, WallTime now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  if (decisions_.size() >= kMaxDecisions && !decisions_.contains(id)) {
    auto oldest = std::min_element(decisions_.begin(), decisions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    decisions_.erase(oldest);
  }
  decisions_[id] = Decision{decision, now};
  std::erase_if(pending_, [&](const PermissionEntry& e) { return e.id == id; });
}

void PermissionTable::clearQuestions() {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [](const PermissionEntry& e) { return !e.options.empty(); });
}

void PermissionTable::clearAll() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

void PermissionTable::withdraw(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const PermissionEntry& e) { return e.id == id; });
}

std::string PermissionTable::decision(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = decisions_.find(id);
  return it == decisions_.end() ? "pending" : it->second.value;
}

bool PermissionTable::isOpen(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(pending_.begin(), pending_.end(), [&](const PermissionEntry& e) { return e.id == id; });
}

}  // namespace deskwave
