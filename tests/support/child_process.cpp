/*
 * Runs a program by path with its standard output on a pipe. `nextLine` waits on that pipe with
 * poll under a single deadline, keeping partial output in `pending_` until a newline arrives.
 * `stop` signals and reaps the process once, and the destructor calls it and then closes the pipe.
 * ListeningProcess reads the first line while it is being constructed and takes the port from it.
 */
#include "support/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace deskwave::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2];
  if (argv.empty() || ::pipe(out) != 0) return;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Resetting the id makes later calls, including the one in the destructor, return -1 without
  // signalling again.
  pid_ = -1;
  return status;
}

std::optional<std::string> ChildProcess::nextLine(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // A line that is already buffered is returned without waiting.
    if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
      auto line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on every pass, so all polls together never outlast the
    // deadline.
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop, which checks the deadline again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(fd_, buffer, sizeof buffer);
    // End of output or a read error ends the wait even if the deadline has not passed.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

ListeningProcess::ListeningProcess(const std::vector<std::string>& argv, double startSeconds) : ChildProcess(argv) {
  firstLine_ = nextLine(startSeconds).value_or("");
  const auto at = firstLine_.find("listening on 127.0.0.1:");
  // The offset of 23 skips the searched prefix, and `stoi` reads the digits after it, stopping at
  // the first non-digit.
  if (at != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(firstLine_.substr(at + 23)));
}

}  // namespace deskwave::testing
