/*
 * Writes byte buffers to files through POSIX descriptors: writeAll loops until every byte is out,
 * and appendToFile and writeNewFile open the file with their own flags, rely on writeAll and close
 * the descriptor on every path.
 */
#include "platform/files/file_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace deskwave {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal is tried again rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes no bytes would otherwise loop for ever, so it is reported as EIO.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool appendToFile(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes) == 0;
  ::close(fd);
  return ok;
}

}  // namespace deskwave

namespace deskwave {

NewFileResult writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? NewFileResult::exists : NewFileResult::failed;
  bool ok = writeAll(fd, bytes) == 0;
  if (::close(fd) != 0) ok = false;
  // O_EXCL made this call the file's creator, so the unlink only drops its own partial write.
  if (!ok) ::unlink(file.c_str());
  return ok ? NewFileResult::written : NewFileResult::failed;
}

}  // namespace deskwave
