#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace deskwave {

// One working tab as "/status" reports it.
struct TurnStatus {
  std::string tab;
  WallTime since;
  std::string activity;
  std::optional<std::string> partial;
  bool operator==(const TurnStatus&) const = default;
};

// Which tabs are working on a turn, since when, what they do now, and the reply
// written so far. A tab whose turn has ended ignores partial text until its next
// turn starts. Tabs with a prompt waiting to be typed are shown as such, over
// what the table holds for them. Safe from any thread; calls nothing while
// holding its lock.
class ActivityTable {
 public:
  static constexpr const char* kWaiting = "Waiting to be typed";

  // Bounds for what hook scripts may make the table hold.
  static constexpr std::size_t kMaxTabs = 64;
  static constexpr std::size_t kMaxToolCallsPerTab = 64;

  // True when `tab` is known already or there is room for one more tab.
  bool admits(const std::string& tab) const;
  void startTurn(const std::string& tab, WallTime now);
  // phase "pre" starts a tool call; any other phase ends the newest call of `tool`.
  void toolEvent(const std::string& tab, const std::string& phase, const std::string& tool, const std::string& verb,
                 WallTime now);
  void setSuppressed(const std::string& tab, bool on, WallTime now);
  void updatePartial(const std::string& tab, const std::optional<std::string>& text);
  // The tabs whose prompts wait to be typed, each since when; replaces the
  // previous set. A waiting tab is listed with the activity `kWaiting` and that
  // time (and its turn's partial reply, if one runs); once it no longer waits
  // it is listed as the table holds it.
  void setWaiting(std::map<std::string, WallTime> waiting);
  // Every working or waiting tab, by name.
  std::vector<TurnStatus> snapshot() const;
  // The same, with the version it shows (see `version()`).
  std::vector<TurnStatus> snapshot(std::uint64_t& version) const;
  // A number that changes whenever what `snapshot()` shows may have changed,
  // so that a reader can keep what it built from a snapshot until then.
  std::uint64_t version() const;

 private:
  struct ToolCall {
    std::string name;
    std::string verb;
  };

  mutable std::mutex mutex_;
  std::map<std::string, WallTime> since_;
  std::map<std::string, std::string> activity_;
  std::map<std::string, std::string> partial_;
  std::set<std::string> suppressed_;
  std::map<std::string, std::vector<ToolCall>> inflight_;
  std::map<std::string, WallTime> waiting_;
  std::uint64_t version_ = 0;
};

}  // namespace deskwave
