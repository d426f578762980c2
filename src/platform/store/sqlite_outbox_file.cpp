#include "platform/store/sqlite_outbox_file.h"

#include <sqlite3.h>

#include <iostream>
#include <string_view>

#include "platform/store/sqlite_database.h"

namespace fs = std::filesystem;

namespace deskwave {
namespace {

constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS outbox("
    " seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, target TEXT NOT NULL, text TEXT NOT NULL,"
    " role TEXT NOT NULL);";

std::string columnText(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

// Whether an open database can hold the outbox: SQLite's own check passes and
// the table, if there is one, has the columns this program reads. Checked
// before anything is written, so that a damaged file is moved aside unchanged.
bool isSound(sqlite3* db) {
  SqliteStatement check(db, "PRAGMA quick_check");
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW || columnText(check.get(), 0) != "ok") return false;
  SqliteStatement table(db, "SELECT count(*) FROM sqlite_master WHERE name = 'outbox'");
  if (!table || sqlite3_step(table.get()) != SQLITE_ROW) return false;
  if (sqlite3_column_int(table.get(), 0) == 0) return true;
  SqliteStatement columns(db, "SELECT seq, id, target, text, role FROM outbox LIMIT 0");
  return static_cast<bool>(columns);
}

// The first "<file>.corrupt-N" not taken yet.
fs::path asideName(const fs::path& file) {
  for (int n = 1;; ++n) {
    fs::path candidate = file;
    candidate += ".corrupt-" + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return candidate;
  }
}

// Moves a damaged database and its write-ahead log out of the way, so that the
// log is never replayed into a new file; the shared-memory index is rebuilt.
std::string moveAside(const fs::path& file, const fs::path& aside) {
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return ec.message();
  fs::path wal = file, walAside = aside, shm = file;
  wal += "-wal";
  walAside += "-wal";
  shm += "-shm";
  if (fs::exists(wal, ec)) fs::rename(wal, walAside, ec);
  fs::remove(shm, ec);
  return {};
}

// Opens the database and checks it; `damaged` tells whether a failure means
// the file is not a readable outbox (rather than, say, an unwritable folder).
sqlite3* openChecked(const fs::path& file, std::string& why, bool& damaged) {
  int code = 0;
  damaged = false;
  sqlite3* db = openPrivateDatabase(file, "", why, code);
  if (!db) return nullptr;
  if (!isSound(db)) {
    why = sqlite3_errcode(db) == SQLITE_OK ? "it is not an outbox" : sqlite3_errmsg(db);
    damaged = true;
    sqlite3_close(db);
    return nullptr;
  }
  char* err = nullptr;
  code = sqlite3_exec(db, kSetup, nullptr, nullptr, &err);
  if (code != SQLITE_OK) {
    why = err ? err : "setup failed";
    sqlite3_free(err);
    damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

std::unique_ptr<SqliteOutboxFile> SqliteOutboxFile::open(const fs::path& file, const ErrorSink& onError) {
  auto report = [&](const std::string& line) {
    if (onError) onError(line);
    else std::cerr << line << '\n';
  };
  std::string why;
  bool damaged = false;
  sqlite3* db = openChecked(file, why, damaged);
  if (!db && damaged) {
    const auto aside = asideName(file);
    if (auto error = moveAside(file, aside); !error.empty()) {
      report("cannot move the damaged " + file.string() + " aside: " + error);
      return nullptr;
    }
    report(file.string() + " was damaged (" + why + "); moved to " + aside.filename().string() +
           ", starting a new one");
    db = openChecked(file, why, damaged);
  }
  if (!db) {
    report("cannot open " + file.string() + ": " + why);
    return nullptr;
  }
  return std::unique_ptr<SqliteOutboxFile>(new SqliteOutboxFile(db));
}

SqliteOutboxFile::~SqliteOutboxFile() { sqlite3_close(db_); }

bool SqliteOutboxFile::fail(const std::string& what) {
  failure_ = what + ": " + sqlite3_errmsg(db_);
  return false;
}

bool SqliteOutboxFile::inTransaction(const char* what, const std::function<bool()>& steps) {
  return runInTransaction(db_, steps, [&] { fail(std::string(what) + " failed"); });
}

bool SqliteOutboxFile::insert(const QueuedMessage& message) {
  SqliteStatement stmt(db_, "INSERT INTO outbox(id, target, text, role) VALUES(?1, ?2, ?3, ?4)");
  if (!stmt) return fail("write failed");
  stmt.bindText(1, message.id);
  stmt.bindText(2, message.target);
  stmt.bindText(3, message.text);
  stmt.bindText(4, message.role);
  return sqlite3_step(stmt.get()) == SQLITE_DONE || fail("write of " + message.id + " failed");
}

bool SqliteOutboxFile::removeIds(const std::vector<std::string>& ids) {
  SqliteStatement stmt(db_, "DELETE FROM outbox WHERE id = ?1");
  if (!stmt) return fail("remove failed");
  for (const auto& id : ids) {
    sqlite3_reset(stmt.get());
    stmt.bindText(1, id);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail("remove of " + id + " failed");
  }
  return true;
}

std::optional<std::vector<QueuedMessage>> SqliteOutboxFile::load(std::size_t limit) {
  std::vector<QueuedMessage> out;
  const bool ok = inTransaction("read", [&] {
    SqliteStatement trim(db_,
                         "DELETE FROM outbox WHERE seq NOT IN (SELECT seq FROM outbox ORDER BY seq DESC LIMIT ?1)");
    if (!trim) return fail("read failed");
    sqlite3_bind_int64(trim.get(), 1, static_cast<sqlite3_int64>(limit));
    if (sqlite3_step(trim.get()) != SQLITE_DONE) return fail("trimming failed");
    SqliteStatement rows(db_, "SELECT id, target, text, role FROM outbox ORDER BY seq");
    if (!rows) return fail("read failed");
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW)
      out.push_back(
          {columnText(rows.get(), 0), columnText(rows.get(), 1), columnText(rows.get(), 2), columnText(rows.get(), 3)});
    return rc == SQLITE_DONE || fail("read failed");
  });
  if (!ok) return std::nullopt;
  return out;
}

bool SqliteOutboxFile::add(const QueuedMessage& message, const std::vector<std::string>& drop) {
  return inTransaction("write", [&] { return insert(message) && removeIds(drop); });
}

bool SqliteOutboxFile::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  return inTransaction("remove", [&] { return removeIds(ids); });
}

bool SqliteOutboxFile::replace(const std::vector<QueuedMessage>& messages) {
  return inTransaction("rewrite", [&] {
    if (sqlite3_exec(db_, "DELETE FROM outbox", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("rewrite failed");
    for (const auto& message : messages)
      if (!insert(message)) return false;
    return true;
  });
}

}  // namespace deskwave
