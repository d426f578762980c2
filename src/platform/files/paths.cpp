#include "platform/files/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace deskwave {
namespace {

std::filesystem::path homeFromSystem() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdgOr(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return fallback;
}

// $XDG_RUNTIME_DIR/deskwave when $XDG_RUNTIME_DIR is an absolute folder of this
// user that no one else may enter, and a socket path under it fits; else `fallback`.
std::filesystem::path runtimeDirOr(const std::filesystem::path& fallback) {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (!value || *value != '/') return fallback;
  struct stat info {};
  if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fallback;
  auto dir = std::filesystem::path(value) / "deskwave";
  // Room for the longest socket name the program uses there.
  if ((dir / "control.sock").string().size() >= sizeof(sockaddr_un::sun_path)) return fallback;
  return dir;
}

}  // namespace

Paths Paths::underHome(const std::filesystem::path& home) {
  const auto config = home / ".config" / "deskwave";
  return Paths{home, config, home / ".local" / "share" / "deskwave", config};
}

Paths Paths::fromEnvironment() {
  const auto home = homeFromSystem();
  const auto config = xdgOr("XDG_CONFIG_HOME", home / ".config") / "deskwave";
  return Paths{home, config, xdgOr("XDG_DATA_HOME", home / ".local" / "share") / "deskwave", runtimeDirOr(config)};
}

std::filesystem::path runningExecutable() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program;
}

}  // namespace deskwave
