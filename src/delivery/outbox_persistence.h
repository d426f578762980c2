#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/outbox_item.h"

namespace deskwave {

// Where the outbox keeps its items so that they outlive the program. The
// outbox makes one call at a time. A call that fails changes nothing and
// leaves the reason in `failure()`.
class OutboxPersistence {
 public:
  virtual ~OutboxPersistence() = default;

  // Keeps only the newest `limit` items and returns them, oldest first;
  // nullopt when they cannot be read.
  virtual std::optional<std::vector<OutboxItem>> load(std::size_t limit) = 0;
  // Stores `item` as the newest and removes the items listed in `drop`, as one step.
  virtual bool add(const OutboxItem& item, const std::vector<std::string>& drop) = 0;
  // Removes every item whose id is listed; unknown ids are ignored.
  virtual bool remove(const std::vector<std::string>& ids) = 0;
  // Replaces everything stored with `items`, in their order.
  virtual bool replace(const std::vector<OutboxItem>& items) = 0;
  virtual std::string failure() const = 0;
};

// The outbox kept in an SQLite file (a damaged one is moved aside and a new
// one started). Returns null, having reported why through `onError`, when no
// file can be used.
std::unique_ptr<OutboxPersistence> openOutboxFile(const std::filesystem::path& file,
                                                  const std::function<void(const std::string&)>& onError);

}  // namespace deskwave
