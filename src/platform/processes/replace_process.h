#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace deskwave {

// Runs `program` in place of this process (the same process id, standard
// streams and environment), with `argv` as its arguments (argv[0] included).
// Returns only when that fails, with the reason in words.
std::string replaceProcess(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace deskwave
