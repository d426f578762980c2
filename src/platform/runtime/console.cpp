/*
 * Appends the newline to a copy and writes both with one fwrite call, then flushes stdout at once.
 */
#include "platform/runtime/console.h"

#include <cstdio>
#include <string>

namespace deskwave {

void printLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace deskwave
