#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace deskwave {

// One running process, as the system's process table describes it.
struct ProcessInfo {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::filesystem::path exe;       // the program file; empty when unreadable ("(deleted)" removed)
  std::vector<std::string> argv;   // the command line; empty for kernel threads and when unreadable
  std::optional<std::string> tty;  // the controlling terminal, e.g. "/dev/pts/3"; absent without one
  std::filesystem::path cwd;       // the working folder; empty when unreadable
  std::uint64_t startTicks = 0;    // start time since boot (clock ticks): larger is newer
  std::int32_t processGroup = 0;
  // The process group in the foreground of the controlling terminal (the one
  // that gets what is typed there); 0 or negative without a terminal.
  std::int32_t terminalForegroundGroup = 0;
};

// Whether what is typed into the process's terminal reaches it (its group is
// the terminal's foreground group), rather than a job in front of it or the
// shell of a suspended job.
inline bool inForegroundOfTerminal(const ProcessInfo& process) {
  return process.tty && process.processGroup > 0 && process.processGroup == process.terminalForegroundGroup;
}

// This user's processes, from /proc. Processes that end or cannot be read while
// listing are left out. Never throws.
std::vector<ProcessInfo> listProcesses();

// The program file a process runs; empty when unreadable. A program replaced
// while it runs (an update) is named by the file it was started from.
std::filesystem::path processExecutable(std::int32_t pid);

// The files mapped into a process's memory (its program and shared libraries),
// each once; empty when unreadable. Never throws.
std::vector<std::filesystem::path> mappedFiles(std::int32_t pid);

// The Unix-domain sockets in `folder` owned by this user, sorted; empty when
// the folder cannot be listed. Never throws.
std::vector<std::filesystem::path> userSocketsIn(const std::filesystem::path& folder);

// This process's real user id.
std::uint32_t currentUserId();
// This process's id.
std::int32_t currentProcessId();

}  // namespace deskwave
