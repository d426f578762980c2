/*
 * Keeps the outbox queue in memory under one mutex and mirrors each change to an optional
 * persistence. The constructor seeds the queue from storage. add and ack change the queue, drop
 * the cached JSON and pass their storing step to storeLocked, which swaps in a full rewrite while
 * behind_ is set. Log lines are built under the lock but written only after it is released.
 */
#include "delivery/response_outbox.h"

#include <algorithm>
#include <unordered_set>

#include "platform/crypto/uuid.h"

namespace deskwave {

ResponseOutbox::ResponseOutbox(std::unique_ptr<OutboxPersistence> persistence, Log log)
    : persistence_(std::move(persistence)), log_(std::move(log)) {
  if (!persistence_) return;
  // load(kMaxItems) trims storage to the capacity itself, so items_ starts within the limit and
  // storage already matches it.
  if (auto stored = persistence_->load(kMaxItems)) {
    items_ = std::move(*stored);
    if (!items_.empty() && log_)
      log_(std::to_string(items_.size()) + " message(s) from before the restart wait for the phone");
  } else {
    // What cannot be read is replaced by the queue in memory at the next change.
    behind_ = true;
    if (log_) log_("cannot read the stored messages (" + persistence_->failure() + "); starting empty");
  }
}

std::string ResponseOutbox::storeLocked(const std::function<bool()>& step) {
  if (!persistence_) return {};
  const bool wasBehind = behind_;
  // While behind, the passed step is skipped: replacing everything with items_ already includes
  // the change that step would have stored.
  const bool stored = wasBehind ? persistence_->replace(items_) : step();
  if (stored) {
    behind_ = false;
    return wasBehind ? "messages are stored again" : std::string();
  }
  behind_ = true;
  // One line per stretch of failures; the messages stay in memory meanwhile.
  if (wasBehind) return {};
  return "cannot store messages (" + persistence_->failure() + "); keeping them in memory until storing works again";
}

OutboxItem ResponseOutbox::add(std::string target, std::string text, std::string role) {
  OutboxItem item{newUuid(), std::move(target), std::move(text), std::move(role)};
  std::string report;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    json_.reset();
    std::vector<std::string> dropped;
    // Example: with 100 items, pushing the 101st makes excess point at the second item, so only
    // the oldest id is erased in memory, and the same id goes to add, which removes it in the same
    // storage step.
    if (items_.size() > kMaxItems) {
      const auto excess = items_.end() - kMaxItems;
      for (auto it = items_.begin(); it != excess; ++it) dropped.push_back(it->id);
      items_.erase(items_.begin(), excess);
    }
    report = storeLocked([&] { return persistence_->add(item, dropped); });
  }
  if (!report.empty() && log_) log_(report);
  return item;
}

void ResponseOutbox::ack(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::string report;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> removed;
    std::erase_if(items_, [&](const OutboxItem& item) {
      if (!gone.contains(item.id)) return false;
      removed.push_back(item.id);
      return true;
    });
    if (!removed.empty()) {
      json_.reset();
      report = storeLocked([&] { return persistence_->remove(removed); });
    }
  }
  if (!report.empty() && log_) log_(report);
}

std::vector<OutboxItem> ResponseOutbox::pending() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::shared_ptr<const std::string> ResponseOutbox::pendingJson() const {
  std::lock_guard lock(mutex_);
  if (!json_) json_ = std::make_shared<const std::string>(outboxItemsToJson(items_));
  return json_;
}

}  // namespace deskwave
