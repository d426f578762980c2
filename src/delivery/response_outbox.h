#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/outbox_item.h"
#include "delivery/outbox_persistence.h"

namespace deskwave {

// Messages waiting for the phone to confirm receipt, oldest first, at most 100.
// Safe to use from any thread.
//
// With a persistence the queue outlives the program: it starts with what the
// persistence holds, and every change is stored before the call returns (under
// the same lock as the memory, so the stored queue always follows the order and
// content of the one in memory). When storing fails the queue carries on in
// memory, the failure is reported once, and the next change that can be stored
// writes the whole queue again.
class ResponseOutbox {
 public:
  static constexpr std::size_t kMaxItems = 100;
  using Log = std::function<void(const std::string&)>;

  ResponseOutbox() = default;
  ResponseOutbox(std::unique_ptr<OutboxPersistence> persistence, Log log);

  // Appends a new item with a fresh id and returns a copy; drops the oldest
  // items beyond the capacity.
  OutboxItem add(std::string target, std::string text, std::string role);
  // Removes every item whose id is listed; unknown ids are ignored.
  void ack(const std::vector<std::string>& ids);
  // A snapshot of the queue.
  std::vector<OutboxItem> pending() const;
  // The queue as the JSON array "/responses" answers with: built once per
  // change of the queue and shared by every read until the next change.
  std::shared_ptr<const std::string> pendingJson() const;

 private:
  // Runs one storing step (the caller holds `mutex_`), or the whole queue's
  // rewrite when an earlier step failed. Returns the line to log, if any.
  std::string storeLocked(const std::function<bool()>& step);

  mutable std::mutex mutex_;
  std::vector<OutboxItem> items_;
  std::unique_ptr<OutboxPersistence> persistence_;
  Log log_;
  bool behind_ = false;  // the stored queue missed a change
  // `pendingJson()` of the queue as it is; null after a change until the next read.
  mutable std::shared_ptr<const std::string> json_;
};

}  // namespace deskwave
