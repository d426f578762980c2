#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace deskwave {

// What a request to a Unix socket came to.
struct UnixSocketAnswer {
  enum class Outcome {
    answered,  // `line` holds the answer, without its line end
    nobody,    // no socket there, or no process listening on it
    timedOut,  // a process accepted but gave no whole answer in time
    failed,    // anything else; `error` says what
  };
  Outcome outcome = Outcome::failed;
  std::string line;
  std::string error;
};

// Sends one request line to the socket at `path` and waits, on the calling
// thread, at most `timeout` for the answer line. A server run by another user
// is not trusted (failed).
UnixSocketAnswer askUnixSocket(const std::filesystem::path& path, const std::string& request,
                               std::chrono::milliseconds timeout, std::size_t maxAnswerBytes = 1024 * 1024);

}  // namespace deskwave
