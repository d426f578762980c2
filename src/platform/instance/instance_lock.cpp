#include "platform/instance/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace deskwave {
namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The process id written in the lock file, if it holds one.
std::optional<pid_t> readHolder(int fd) {
  char text[32] = {};
  const auto n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + n, pid);
  if (error != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool writeHolder(int fd, pid_t pid) {
  const auto text = std::to_string(pid) + "\n";
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

InstanceLock::Attempt InstanceLock::acquire(const std::filesystem::path& file) {
  Attempt attempt;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (!ec) ::chmod(file.parent_path().c_str(), 0700);
  // Close-on-exec: programs this one starts must not keep the lock alive.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    attempt.error = systemError("cannot open " + file.string(), errno);
    return attempt;
  }
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      attempt.outcome = Outcome::held;
      attempt.holder = readHolder(fd);
    } else {
      attempt.error = systemError("cannot lock " + file.string(), error);
    }
    ::close(fd);
    return attempt;
  }
  // The lock is what counts; the id is only for telling the user which process runs.
  (void)writeHolder(fd, ::getpid());
  attempt.outcome = Outcome::acquired;
  attempt.lock.reset(new InstanceLock(fd));
  return attempt;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace deskwave
