#pragma once

#include <string>
#include <vector>

#include "platform/runtime/executor.h"

namespace deskwave {

// What became of a program run with `runProgram`.
struct ProgramResult {
  bool started = false;   // false: the program could not be run at all
  bool timedOut = false;  // it was still running at the time-out and was killed
  int exitStatus = -1;    // its exit code; -1 when it did not exit by itself (signal, time-out)
  std::string out;        // everything it wrote to standard output
  std::string err;        // everything it wrote to standard error
  bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Runs a program (argv[0] is looked up in PATH unless it holds a '/'; no shell)
// with `input` on its standard input, then end of file, and waits for it to
// end, collecting its standard output and error. After `timeout` it is killed
// (SIGKILL) and reaped. It inherits no open descriptors of this process but
// its three standard streams. Blocks the calling thread; never throws.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input, Seconds timeout);

}  // namespace deskwave
