/*
 * Adapts an SQLite outbox file to the OutboxPersistence interface. Items are converted field by
 * field (id, target, text, role) to and from QueuedMessage. openOutboxFile opens the file and
 * wraps it, and every interface call then forwards to the file, so success, failure and the
 * failure text all come from the file.
 */
#include "delivery/outbox_persistence.h"

#include "platform/store/sqlite_outbox_file.h"

namespace deskwave {
namespace {

QueuedMessage toMessage(const OutboxItem& item) { return {item.id, item.target, item.text, item.role}; }

class OutboxFile final : public OutboxPersistence {
 public:
  explicit OutboxFile(std::unique_ptr<SqliteOutboxFile> file) : file_(std::move(file)) {}

  // A failed read passes through as nullopt; otherwise the messages are moved into items in the
  // order the file returns them.
  std::optional<std::vector<OutboxItem>> load(std::size_t limit) override {
    auto messages = file_->load(limit);
    if (!messages) return std::nullopt;
    std::vector<OutboxItem> items;
    items.reserve(messages->size());
    for (auto& m : *messages)
      items.push_back({std::move(m.id), std::move(m.target), std::move(m.text), std::move(m.role)});
    return items;
  }
  bool add(const OutboxItem& item, const std::vector<std::string>& drop) override {
    return file_->add(toMessage(item), drop);
  }
  bool remove(const std::vector<std::string>& ids) override { return file_->remove(ids); }
  bool replace(const std::vector<OutboxItem>& items) override {
    std::vector<QueuedMessage> messages;
    messages.reserve(items.size());
    for (const auto& item : items) messages.push_back(toMessage(item));
    return file_->replace(messages);
  }
  std::string failure() const override { return file_->failure(); }

 private:
  std::unique_ptr<SqliteOutboxFile> file_;
};

}  // namespace

// Gives null when the file cannot be opened, so no wrapper ever exists without an opened file.
std::unique_ptr<OutboxPersistence> openOutboxFile(const std::filesystem::path& file,
                                                  const std::function<void(const std::string&)>& onError) {
  auto opened = SqliteOutboxFile::open(file, onError);
  if (!opened) return nullptr;
  return std::make_unique<OutboxFile>(std::move(opened));
}

}  // namespace deskwave
