#include "platform/store/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace deskwave {

sqlite3* openPrivateDatabase(const std::filesystem::path& file, const char* setup, std::string& why, int& code) {
  code = 0;
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      why = ec.message();
      return nullptr;
    }
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // Create the file ourselves so that it is never readable by others, even briefly.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  ::fchmod(fd, 0600);
  ::close(fd);

  sqlite3* db = nullptr;
  code = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  code = sqlite3_exec(db, setup, nullptr, nullptr, &err);
  if (code != SQLITE_OK) {
    why = err ? err : "setup failed";
    sqlite3_free(err);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool runInTransaction(sqlite3* db, const std::function<bool()>& steps, const std::function<void()>& onRefused) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    onRefused();
    return false;
  }
  if (!steps()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    onRefused();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

}  // namespace deskwave
