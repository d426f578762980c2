/*
 * Runs another program in this process's place with execv, building the null-terminated argument
 * array it needs.
 */
#include "platform/processes/replace_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace deskwave {

std::string replaceProcess(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  // Reached only when execv fails; errno still holds the reason.
  return program.string() + ": " + std::strerror(errno);
}

}  // namespace deskwave
