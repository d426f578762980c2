#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace deskwave {

// The mark that this user's bridge is running: an exclusive lock (flock) on a
// file in the configuration folder, which also holds the running process's id.
// The kernel drops the lock when the process ends however it ends, so a lock
// left behind by a crash never stands in the way.
class InstanceLock {
 public:
  enum class Outcome {
    acquired,  // this process is the running instance now
    held,      // another process holds the lock
    failed,    // the lock file could not be used (see `error`)
  };
  struct Attempt {
    Outcome outcome = Outcome::failed;
    std::unique_ptr<InstanceLock> lock;  // set when acquired; the lock lasts as long as it
    std::optional<pid_t> holder;         // held: the running instance's process, when it wrote it yet
    std::string error;                   // failed: why
  };

  // Takes the lock on `file` without waiting, creating the file and its folder
  // when missing; the folder is kept private (mode 0700) as the settings'
  // folder is.
  static Attempt acquire(const std::filesystem::path& file);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace deskwave
