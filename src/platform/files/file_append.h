#pragma once

#include <filesystem>
#include <string_view>

namespace deskwave {

// Writes all of `bytes` to the open descriptor `fd`, going on after partial
// writes and interruptions. 0, or the error number when the system refuses part
// of them.
int writeAll(int fd, std::string_view bytes);

// Appends `bytes` to `file`, creating it (mode 0600) when it does not exist.
// Returns false when the file cannot be opened or fully written.
bool appendToFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace deskwave

namespace deskwave {

enum class NewFileResult { written, exists, failed };

// Creates `file` (mode 0600) and writes `bytes`; never replaces an existing file.
// A partly written file is removed.
NewFileResult writeNewFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace deskwave
