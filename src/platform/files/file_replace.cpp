#include "platform/files/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files/file_append.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

std::string systemError(int error) { return std::strerror(error); }

// A name beside `file` that no one else uses: "<name>.new-<pid>-<n>".
fs::path temporaryBeside(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  return file.parent_path() /
         (file.filename().string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Flushes a folder's entries (a rename in it) to disk; some file systems
// refuse, which changes nothing about the rename itself.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<fs::path> linkTarget(const fs::path& file) {
  fs::path current = file;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // Not normalised: ".." after a linked folder is for the system to resolve.
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::nullopt;
}

std::optional<fs::perms> filePermissions(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<fs::perms>(st.st_mode & 07777);
}

bool isReadOnly(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return (st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0;
}

ReplaceResult replaceFileContents(const fs::path& file, std::string_view bytes, std::optional<fs::perms> permissions) {
  ReplaceResult result;
  const auto target = linkTarget(file);
  if (!target) {
    result.written = file;
    result.error = systemError(ELOOP);
    return result;
  }
  result.written = *target;

  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    result.error = "not a regular file";
    return result;
  }
  if (exists && isReadOnly(*target)) {
    result.status = ReplaceStatus::readOnly;
    return result;
  }
  std::optional<mode_t> mode;
  if (permissions) mode = static_cast<mode_t>(*permissions) & 07777;
  else if (exists) mode = st.st_mode & 07777;

  const auto temp = temporaryBeside(*target);
  // Without a mode to give it, the new file gets the usual 0666 less the umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
  if (fd < 0) {
    result.error = systemError(errno);
    return result;
  }
  int error = writeAll(fd, bytes);
  if (!error && mode && ::fchmod(fd, *mode) != 0) error = errno;
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), target->c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    result.error = systemError(error);
    return result;
  }
  syncFolder(target->parent_path());
  result.status = ReplaceStatus::replaced;
  return result;
}

}  // namespace deskwave
