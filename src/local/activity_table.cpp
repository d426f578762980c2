#include "local/activity_table.h"

#include <algorithm>

namespace deskwave {

namespace {
constexpr const char* kThinking = "Thinking";
}

bool ActivityTable::admits(const std::string& tab) const {
  std::lock_guard lock(mutex_);
  if (since_.contains(tab) || suppressed_.contains(tab) || inflight_.contains(tab)) return true;
  std::set<std::string> known(suppressed_);
  for (const auto& entry : since_) known.insert(entry.first);
  for (const auto& entry : inflight_) known.insert(entry.first);
  return known.size() < kMaxTabs;
}

void ActivityTable::startTurn(const std::string& tab, WallTime now) {
  std::lock_guard lock(mutex_);
  suppressed_.erase(tab);
  inflight_[tab].clear();
  since_.try_emplace(tab, now);  // a running turn keeps its start
  activity_[tab] = kThinking;
  ++version_;
}

void ActivityTable::toolEvent(const std::string& tab, const std::string& phase, const std::string& tool,
                              const std::string& verb, WallTime now) {
  std::lock_guard lock(mutex_);
  suppressed_.erase(tab);
  since_.try_emplace(tab, now);
  auto& calls = inflight_[tab];
  if (phase == "pre") {
    // Calls whose end never came are forgotten oldest first.
    if (calls.size() >= kMaxToolCallsPerTab) calls.erase(calls.begin());
    calls.push_back(ToolCall{tool, verb});
  } else {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->name == tool) {
        calls.erase(std::next(it).base());
        break;
      }
    }
  }
  activity_[tab] = calls.empty() ? kThinking : calls.back().verb;
  ++version_;
}

void ActivityTable::setSuppressed(const std::string& tab, bool on, WallTime now) {
  std::lock_guard lock(mutex_);
  if (on) {
    suppressed_.insert(tab);
    since_.erase(tab);
    activity_.erase(tab);
    partial_.erase(tab);
    inflight_.erase(tab);
  } else {
    suppressed_.erase(tab);
    since_.try_emplace(tab, now);
  }
  ++version_;
}

void ActivityTable::updatePartial(const std::string& tab, const std::optional<std::string>& text) {
  std::lock_guard lock(mutex_);
  if (suppressed_.contains(tab)) return;
  // The monitors report the same text again and again while nothing is written.
  auto current = partial_.find(tab);
  if (text) {
    if (current != partial_.end() && current->second == *text) return;
    partial_.insert_or_assign(tab, *text);
  } else {
    if (current == partial_.end()) return;
    partial_.erase(current);
  }
  ++version_;
}

void ActivityTable::setWaiting(std::map<std::string, WallTime> waiting) {
  std::lock_guard lock(mutex_);
  if (waiting == waiting_) return;
  waiting_ = std::move(waiting);
  ++version_;
}

std::vector<TurnStatus> ActivityTable::snapshot() const {
  std::uint64_t ignored = 0;
  return snapshot(ignored);
}

std::uint64_t ActivityTable::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::vector<TurnStatus> ActivityTable::snapshot(std::uint64_t& version) const {
  std::lock_guard lock(mutex_);
  version = version_;
  std::vector<TurnStatus> out;
  auto partialOf = [this](const std::string& tab) -> std::optional<std::string> {
    if (!since_.contains(tab)) return std::nullopt;  // only a running turn's text is shown
    auto partial = partial_.find(tab);
    return partial == partial_.end() ? std::nullopt : std::optional(partial->second);
  };
  for (const auto& [tab, since] : since_) {
    if (waiting_.contains(tab)) continue;
    auto activity = activity_.find(tab);
    out.push_back(TurnStatus{tab, since, activity == activity_.end() ? kThinking : activity->second, partialOf(tab)});
  }
  for (const auto& [tab, since] : waiting_) out.push_back(TurnStatus{tab, since, kWaiting, partialOf(tab)});
  std::sort(out.begin(), out.end(), [](const TurnStatus& a, const TurnStatus& b) { return a.tab < b.tab; });
  return out;
}

}  // namespace deskwave
