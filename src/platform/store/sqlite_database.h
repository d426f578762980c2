#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace deskwave {

// A prepared statement that finalizes itself; empty when preparing failed.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bindText(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Opens an SQLite database that only its owner may read, creating it when
// missing: missing folders are made (the last one mode 0700), the file mode
// 0600, before SQLite first touches it. Then sets a busy time-out and runs
// `setup`. On failure returns null, with the reason in `why` and SQLite's error
// code in `code` (0 when the failure came before SQLite).
sqlite3* openPrivateDatabase(const std::filesystem::path& file, const char* setup, std::string& why, int& code);

// Runs `steps` between BEGIN IMMEDIATE and COMMIT; rolls back when they return
// false or the commit fails. `onRefused` is called, while SQLite's error is
// still the current one, when SQLite refuses to begin or to commit; the steps
// report their own failures. True when everything was committed.
bool runInTransaction(sqlite3* db, const std::function<bool()>& steps, const std::function<void()>& onRefused);

}  // namespace deskwave
