#include "platform/store/sqlite_settings_store.h"

#include <sqlite3.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/store/sqlite_database.h"

namespace deskwave {
namespace {

// Type tags stored beside each value.
constexpr const char* kString = "string";
constexpr const char* kBool = "bool";
constexpr const char* kInt = "int";
constexpr const char* kList = "list";
constexpr const char* kData = "data";

std::optional<SettingValue> decode(std::string_view type, sqlite3_stmt* row, int column) {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, column));
  const int size = sqlite3_column_bytes(row, column);
  const std::string_view text(reinterpret_cast<const char*>(blob), blob ? size : 0);
  if (type == kString) return SettingValue(std::string(text));
  if (type == kBool) return SettingValue(sqlite3_column_int64(row, column) != 0);
  if (type == kInt) return SettingValue(static_cast<std::int64_t>(sqlite3_column_int64(row, column)));
  if (type == kData) return SettingValue(Bytes(blob, blob + (blob ? size : 0)));
  if (type == kList) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    StringList list;
    for (const auto& item : json) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return SettingValue(std::move(list));
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<SqliteSettingsStore> SqliteSettingsStore::open(const std::filesystem::path& file, ErrorSink onError) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<SqliteSettingsStore> {
    const std::string line = "Settings: cannot open " + file.string() + ": " + what;
    if (onError) onError(line);
    else std::cerr << line << '\n';
    return nullptr;
  };

  std::string why;
  int code = 0;
  sqlite3* db = openPrivateDatabase(file,
                                    "PRAGMA journal_mode=WAL;"
                                    "PRAGMA synchronous=FULL;"
                                    "CREATE TABLE IF NOT EXISTS settings("
                                    " key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value BLOB);",
                                    why, code);
  if (!db) return fail(why);
  return std::unique_ptr<SqliteSettingsStore>(new SqliteSettingsStore(db, std::move(onError)));
}

SqliteSettingsStore::SqliteSettingsStore(sqlite3* db, ErrorSink onError) : db_(db), onError_(std::move(onError)) {}

SqliteSettingsStore::~SqliteSettingsStore() { sqlite3_close(db_); }

void SqliteSettingsStore::report(const std::string& what) const {
  const std::string line = "Settings: " + what + ": " + sqlite3_errmsg(db_);
  if (onError_) onError_(line);
  else std::cerr << line << '\n';
}

std::optional<SettingValue> SqliteSettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  SqliteStatement stmt(db_, "SELECT type, value FROM settings WHERE key = ?1");
  if (!stmt) {
    report("read failed");
    return std::nullopt;
  }
  stmt.bindText(1, key);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    report("read of " + std::string(key) + " failed");
    return std::nullopt;
  }
  const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return decode(type ? type : "", stmt.get(), 1);
}

void SqliteSettingsStore::setValue(std::string_view key, SettingValue v) {
  std::lock_guard lock(mutex_);
  writeLocked(key, v);
}

void SqliteSettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  removeLocked(key);
}

bool SqliteSettingsStore::apply(const std::vector<SettingChange>& changes) {
  std::lock_guard lock(mutex_);
  return runInTransaction(
      db_,
      [&] {
        for (const auto& change : changes)
          if (!(change.value ? writeLocked(change.key, *change.value) : removeLocked(change.key))) return false;
        return true;
      },
      [&] { report("batch write failed"); });
}

bool SqliteSettingsStore::writeLocked(std::string_view key, const SettingValue& v) {
  SqliteStatement stmt(db_, "INSERT OR REPLACE INTO settings(key, type, value) VALUES(?1, ?2, ?3)");
  if (!stmt) {
    report("write failed");
    return false;
  }
  stmt.bindText(1, key);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          sqlite3_bind_text(stmt.get(), 2, kString, -1, SQLITE_STATIC);
          stmt.bindText(3, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          sqlite3_bind_text(stmt.get(), 2, kBool, -1, SQLITE_STATIC);
          sqlite3_bind_int64(stmt.get(), 3, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_bind_text(stmt.get(), 2, kInt, -1, SQLITE_STATIC);
          sqlite3_bind_int64(stmt.get(), 3, x);
        } else if constexpr (std::is_same_v<T, StringList>) {
          sqlite3_bind_text(stmt.get(), 2, kList, -1, SQLITE_STATIC);
          // JSON text cannot hold invalid UTF-8: store U+FFFD in its place rather
          // than throw out of a settings write.
          stmt.bindText(3, nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
          sqlite3_bind_text(stmt.get(), 2, kData, -1, SQLITE_STATIC);
          sqlite3_bind_blob(stmt.get(), 3, x.data(), static_cast<int>(x.size()), SQLITE_TRANSIENT);
        }
      },
      v);
  if (sqlite3_step(stmt.get()) == SQLITE_DONE) return true;
  report("write of " + std::string(key) + " failed");
  return false;
}

bool SqliteSettingsStore::removeLocked(std::string_view key) {
  SqliteStatement stmt(db_, "DELETE FROM settings WHERE key = ?1");
  if (!stmt) {
    report("remove failed");
    return false;
  }
  stmt.bindText(1, key);
  if (sqlite3_step(stmt.get()) == SQLITE_DONE) return true;
  report("remove of " + std::string(key) + " failed");
  return false;
}

void SqliteSettingsStore::flush() {
  // Every write is already synced to the log; fold the log into the database.
  std::lock_guard lock(mutex_);
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
    report("flush failed");
}

}  // namespace deskwave
