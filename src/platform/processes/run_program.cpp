#include "platform/processes/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace deskwave {
namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeEnd(read);
    closeEnd(write);
  }
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false at end of file or on an error.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end this
// whole program: it is blocked on this thread for the write, and a pending one
// it caused is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t n;
  do n = ::write(fd, data, size);
  while (n < 0 && errno == EINTR);
  const int writeError = errno;
  if (n < 0 && writeError == EPIPE && !wasPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return n;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input, Seconds timeout) {
  ProgramResult result;
  pid_t pid = -1;
  bool reaped = false;
  try {
    if (argv.empty()) return result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return result;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return result;
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals this program ignores or blocks would stay so in the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid = -1;
      return result;
    }
    result.started = true;
    Pipe::closeEnd(in.read);
    Pipe::closeEnd(out.write);
    Pipe::closeEnd(err.write);
    for (int fd : {in.write, out.read, err.read}) setNonBlocking(fd);
    if (input.empty()) Pipe::closeEnd(in.write);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::size_t written = 0;
    int status = 0;
    bool exited = false;
    for (;;) {
      // Checked on every round, so that a descendant that keeps the output
      // pipes open (a daemon) cannot hold this up once the program ended.
      if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = reaped = true;
      if (exited) {
        if (out.read >= 0) drain(out.read, result.out);
        if (err.read >= 0) drain(err.read, result.err);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        result.timedOut = true;
        return result;
      }
      pollfd fds[3];
      nfds_t count = 0;
      if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
      if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
      if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
      // Short rounds while the program may end without closing its pipes.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const int wait = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), count ? 20 : 5));
      if (count == 0) {
        ::usleep(static_cast<useconds_t>(wait) * 1000);
        continue;
      }
      if (::poll(fds, count, wait) < 0 && errno != EINTR) {
        ::usleep(1000);
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == in.write) {
          const ssize_t n = writeWithoutSigpipe(in.write, input.data() + written, input.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          if ((n < 0 && errno != EAGAIN) || written == input.size()) Pipe::closeEnd(in.write);
        } else if (fds[i].fd == out.read) {
          if (!drain(out.read, result.out)) Pipe::closeEnd(out.read);
        } else if (fds[i].fd == err.read) {
          if (!drain(err.read, result.err)) Pipe::closeEnd(err.read);
        }
      }
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  } catch (...) {
    // Out of memory half-way: the program must not outlive the call.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    result.started = false;
  }
  return result;
}

}  // namespace deskwave
