#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local/http_server.h"

namespace deskwave {

// Open permission requests (no options) and questions (with options), and the
// decisions the phone sent for them. Safe from any thread; calls nothing while
// holding its lock.
class PermissionTable {
 public:
  // How long a hook's request waits before the phone sees it, so that a request
  // its hook settles at once never pops up.
  static constexpr double kRequestListingDelay = 1.5;
  // Hook requests nobody settled are dropped after this long (a hook gives up
  // far sooner), and a decision is kept this long for its hook to read.
  static constexpr double kLifetime = 600.0;
  // Bounds for what hook scripts may file.
  static constexpr std::size_t kMaxEntryBytes = 64 * 1024;
  static constexpr std::size_t kMaxOpenRequests = 64;
  static constexpr std::size_t kMaxOpenRequestBytes = 1024 * 1024;
  static constexpr std::size_t kMaxDecisions = 1024;

  enum class Filing { filed, tooLarge, tooMany };

  // Files a question (from the bridge) without limits.
  void file(PermissionEntry entry);
  // Files a hook's request within the bounds above, dropping expired ones first.
  Filing fileRequest(PermissionEntry entry, WallTime now);
  // Questions at once; requests once older than the listing delay. Oldest first.
  std::vector<PermissionEntry> list(WallTime now) const;
  // Records the decision (the last one wins) and removes the entry.
  void answer(const std::string& id, const std::string& decision, WallTime now);
  void clearQuestions();
  // Removes every entry; decisions stay.
  void clearAll();
  // Removes the one entry `id`; its decision, if any, stays.
  void withdraw(const std::string& id);
  // The recorded decision, or "pending".
  std::string decision(const std::string& id) const;
  bool isOpen(const std::string& id) const;

 private:
  struct Decision {
    std::string value;
    WallTime at;
  };
  void dropExpired(WallTime now);  // with the lock held

  mutable std::mutex mutex_;
  std::vector<PermissionEntry> pending_;
  std::map<std::string, Decision> decisions_;
};

}  // namespace deskwave
