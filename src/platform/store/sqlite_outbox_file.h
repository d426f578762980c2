#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace deskwave {

// One message kept in the outbox file, byte for byte as it was added.
struct QueuedMessage {
  std::string id;
  std::string target;
  std::string text;
  std::string role;

  bool operator==(const QueuedMessage&) const = default;
};

// The messages waiting for the phone, kept in an SQLite database (mode 0600,
// write-ahead log, every change durable when the call returns) so that they
// outlive the program. Oldest first, in the order they were added.
//
// Not locked: the owner makes one call at a time. A call that fails changes
// nothing and leaves the reason in `failure()`.
class SqliteOutboxFile {
 public:
  using ErrorSink = std::function<void(const std::string&)>;

  // Opens or creates the file, creating missing folders (mode 0700). A file
  // that is not a readable outbox is renamed "<name>.corrupt-N" (with its
  // write-ahead log) and a new one is started; the move is reported through
  // `onError`. Returns null, having reported why, when no file can be used.
  static std::unique_ptr<SqliteOutboxFile> open(const std::filesystem::path& file, const ErrorSink& onError);
  ~SqliteOutboxFile();
  SqliteOutboxFile(const SqliteOutboxFile&) = delete;
  SqliteOutboxFile& operator=(const SqliteOutboxFile&) = delete;

  // Keeps only the newest `limit` messages and returns them, oldest first.
  std::optional<std::vector<QueuedMessage>> load(std::size_t limit);
  // Appends `message` as the newest and removes the messages listed in `drop`,
  // in one transaction.
  bool add(const QueuedMessage& message, const std::vector<std::string>& drop);
  // Removes every message whose id is listed; unknown ids are ignored.
  bool remove(const std::vector<std::string>& ids);
  // Replaces the whole content with `messages`, in their order.
  bool replace(const std::vector<QueuedMessage>& messages);

  const std::string& failure() const { return failure_; }

 private:
  explicit SqliteOutboxFile(sqlite3* db) : db_(db) {}
  bool fail(const std::string& what);
  // Runs `steps` inside one transaction; rolls back when it returns false.
  bool inTransaction(const char* what, const std::function<bool()>& steps);
  bool insert(const QueuedMessage& message);
  bool removeIds(const std::vector<std::string>& ids);

  sqlite3* db_;
  std::string failure_;
};

}  // namespace deskwave
