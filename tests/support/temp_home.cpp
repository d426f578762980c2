/*
 * Makes a private temporary home, points the user's folder variables into it for as long as the
 * object lives, and deletes it afterwards.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace deskwave::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "deskwave-test-XXXXXX").string();
  // mkdtemp fills in the X's in place and creates the folder with owner-only access.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local" / "share").c_str(), 1);
  // The running program's sockets too, so that no test reaches a real bridge.
  const auto run = root_ / "run";
  std::filesystem::create_directory(run);
  // Owner-only access, as a runtime folder needs.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
}

TempHome::~TempHome() {
  // Errors are swallowed so the destructor never throws; the variables are not restored.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace deskwave::testing
