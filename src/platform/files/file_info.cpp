/*
 * Reads file metadata and contents through stat, access, open/read and std::filesystem, turning
 * each failure into nullopt or false rather than an exception.
 */
#include "platform/files/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace deskwave {

namespace {

// Adds the whole seconds and nanoseconds of st_mtim to WallTime's epoch and truncates to its
// duration, e.g. tv_sec 10 and tv_nsec 500000000 give 10.5 s after that epoch.
WallTime modifiedOf(const struct stat& st) {
  return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::optional<WallTime> modificationTime(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return modifiedOf(st);
}

std::optional<FileStatus> fileStatus(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{modifiedOf(st), static_cast<std::uintmax_t>(st.st_size)};
}

bool isReadable(const std::filesystem::path& file) { return ::access(file.c_str(), R_OK) == 0; }

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Only EINTR is retried; any other read error discards what was read so far and gives nullopt.
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // A read of 0 bytes is end of file, so an empty file gives an empty string, not nullopt.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace deskwave

namespace deskwave {

std::optional<std::vector<DirectoryEntry>> listVisibleEntries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<DirectoryEntry> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error while moving to the next entry ends the listing early and returns what was
    // gathered, not nullopt.
    if (ec) break;
    if (isHidden(it->path())) continue;
    std::error_code typeError;
    const bool directory = it->is_directory(typeError);
    // An entry whose type lookup fails is kept and counts as a file.
    out.push_back({it->path(), directory && !typeError});
  }
  return out;
}

}  // namespace deskwave
