/*
 * Keeps secrets as one JSON object on disk behind one mutex: each get, set and remove rereads the
 * whole file through read, changes the map in memory and, when something changed, hands it to
 * write, which replaces the file through a temporary file and a rename. Problems are reported
 * through logOnce while the lock is held, which queues each distinct line a single time, and
 * flushLog passes the queue to the log callback after the lock is released.
 */
#include "platform/secrets/file_secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

namespace deskwave {

namespace fs = std::filesystem;

struct FileSecretStore::Contents {
  std::map<std::string, std::string> values;
  bool readable = true;  // false: the file exists but cannot be read or is corrupt
};

std::filesystem::path secretsFile(const std::filesystem::path& configDir) { return configDir / "secrets.json"; }

FileSecretStore::FileSecretStore(fs::path file, Log log) : file_(std::move(file)), log_(std::move(log)) {}

// The file is reread on every call, so a change made by another process is seen; an unreadable or
// corrupt file gives no value.
std::optional<std::string> FileSecretStore::get(const std::string& key) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    auto contents = read();
    if (const auto it = contents.values.find(key); it != contents.values.end()) value = std::move(it->second);
  }
  flushLog();
  return value;
}

void FileSecretStore::set(const std::string& value, const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto contents = read();
    const auto found = contents.values.find(key);
    // The same value already stored skips the write, unless the file was unreadable; read has then
    // emptied the map, so the rewritten file holds only this key.
    if (!contents.readable || found == contents.values.end() || found->second != value) {
      contents.values.insert_or_assign(key, value);
      write(contents);
    }
  }
  flushLog();
}

void FileSecretStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto contents = read();
    // A corrupt file is replaced too: whatever it still holds should not outlive the removal.
    if (contents.values.erase(key) || !contents.readable) write(contents);
  }
  flushLog();
}

FileSecretStore::Contents FileSecretStore::read() {
  Contents contents;
  struct stat st {};
  // A missing file or folder reads as empty and still readable, so the first set creates the file;
  // any other stat failure marks it unreadable.
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {  // nothing stored yet
      contents.readable = false;
      logOnce("Secrets: cannot read " + file_.string() + ": " + std::strerror(errno));
    }
    return contents;
  }
  // Any group or other permission bit leads to a chmod before reading: mode 0644, for example,
  // becomes 0600.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(file_.c_str(), 0600) == 0)
      logOnce("Secrets: " + file_.string() + " was readable by others; now by its owner only");
    else logOnce("Secrets: cannot restrict " + file_.string() + " to its owner: " + std::strerror(errno));
  }
  std::ifstream in(file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object check
  // below.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  // Reading to the end sets eof, which counts as success; any other failed state marks the file
  // unreadable.
  bool valid = in.good() || in.eof();
  valid = valid && json.is_object();
  if (valid) {
    // One value that is not a string makes the whole file count as corrupt; the keys already taken
    // from it are cleared below.
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) {
        valid = false;
        break;
      }
      contents.values.emplace(key, value.get<std::string>());
    }
  }
  if (!valid) {
    contents.values.clear();
    contents.readable = false;
    logOnce("Secrets: " + file_.string() + " is unreadable or corrupt; it is replaced on the next change");
  }
  return contents;
}

bool FileSecretStore::write(const Contents& contents) {
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; the file on disk is then left as it was.
    text = nlohmann::json(contents.values).dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    logOnce("Secrets: a value is not UTF-8 text; not stored");
    return false;
  }
  std::error_code ec;
  // The error is ignored here: a folder that still does not exist makes mkstemp fail below, and
  // that failure is logged.
  fs::create_directories(file_.parent_path(), ec);
  // mkstemp creates the file with mode 0600: the secrets are never readable by others, even briefly.
  std::string temp = (file_.parent_path() / ("." + file_.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the XXXXXX in `temp` in place, so `temp` holds the real name used later by
  // rename and unlink.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    logOnce("Secrets: cannot write in " + file_.parent_path().string() + ": " + std::strerror(errno));
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  // A single write may take fewer bytes than asked, so the loop continues from `done`; EINTR
  // retries, and a return of zero or less stops with failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the name never points at a file whose bytes are not yet on
  // disk.
  ok = ok && ::fsync(fd) == 0;
  // close can overwrite errno, so the earlier error is saved for the message.
  const int savedErrno = errno;
  ok = (::close(fd) == 0) && ok;
  // rename within one folder swaps the file in one step: a reader sees the old file or the new one
  // whole. When only rename failed, errno still holds its error.
  if (ok && ::rename(temp.c_str(), file_.c_str()) == 0) return true;
  logOnce("Secrets: cannot write " + file_.string() + ": " + std::strerror(ok ? errno : savedErrno));
  ::unlink(temp.c_str());
  return false;
}

void FileSecretStore::logOnce(const std::string& line) {
  // Lines are deduplicated for the store's whole lifetime; each caller already holds mutex_.
  if (logged_.insert(line).second) unlogged_.push_back(line);
}

void FileSecretStore::flushLog() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // The queue is taken under the lock so that the log callback runs without it.
    lines.swap(unlogged_);
  }
  if (log_)
    for (const auto& line : lines) log_(line);
}

}  // namespace deskwave
