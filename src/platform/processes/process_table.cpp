/*
 * Builds a picture of this user's processes from /proc: for each numeric entry it reads stat,
 * cmdline, the exe and cwd links, and it can also list a process's mapped files and this user's
 * sockets in a folder. Small helpers close directories automatically, read links, and parse
 * numbers only when the whole text is a number; readStat splits the stat line after the last ')'
 * and terminalName turns its terminal number into a device path. The three listing functions catch
 * any exception and return an empty result, while a process that vanishes or cannot be read during
 * the walk is only skipped.
 */
#include "platform/processes/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

#include "platform/files/file_info.h"

namespace deskwave {
namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;
Directory openDirectory(const char* path) { return Directory(::opendir(path), &::closedir); }

// Empty when the link cannot be read or fills the whole buffer, since readlink does not say
// whether it cut the target short.
std::filesystem::path readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Succeeds only when all of the text is a number that fits in T, so "12x", "" and overflowing
// values all fail.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The device path of a terminal number from /proc/PID/stat: pseudo-terminals
// and virtual consoles by their numbering; any other device through the
// process's own standard streams, else a name that still tells devices apart.
std::string terminalName(std::uint32_t ttyNr, const std::string& procDir) {
  // The number packs the major in bits 8-19 and the minor in bits 0-7 and 20-31; 34817 (0x8801)
  // gives major 136, minor 1, so /dev/pts/1.
  const std::uint32_t major = (ttyNr >> 8) & 0xfff;
  const std::uint32_t minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
  // Majors 136 to 143 each hold 256 pseudo-terminals in turn: major 137, minor 5 is /dev/pts/261.
  if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
  // Minors from 64 up are serial ports, so minor 65 is /dev/ttyS1.
  if (major == 4) return "/dev/ttyS" + std::to_string(minor - 64);
  // Matches a standard stream opened on a character device with the same major and minor.
  for (int fd = 0; fd <= 2; ++fd) {
    const auto target = readLink(procDir + "/fd/" + std::to_string(fd));
    struct stat st {};
    if (!target.empty() && ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == makedev(major, minor))
      return target.string();
  }
  return "tty:" + std::to_string(major) + ":" + std::to_string(minor);
}

// Fills the fields of /proc/PID/stat; false when it is unreadable or malformed,
// or when the process has ended.
bool readStat(const std::string& procDir, ProcessInfo& info) {
  const auto stat = readWholeFile(procDir + "/stat");
  if (!stat) return false;
  // The command name in parentheses may hold anything, spaces and ')' too.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string_view> fields;  // fields[0] is the state (field 3)
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Index 19 (field 22, the start time) is the last field read, so a shorter line is malformed.
  if (fields.size() < 20) return false;
  // A process that has ended but was not yet collected by its parent (a
  // zombie, or one being taken down) runs nothing any more.
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
  // Read as a wider signed number; its low 32 bits are what terminalName decodes.
  std::int64_t ttyNr = 0;
  if (!parseNumber(fields[1], info.ppid) || !parseNumber(fields[2], info.processGroup) ||
      !parseNumber(fields[4], ttyNr) || !parseNumber(fields[5], info.terminalForegroundGroup) ||
      !parseNumber(fields[19], info.startTicks))
    return false;
  // Zero means no controlling terminal, and tty stays absent.
  if (ttyNr != 0) info.tty = terminalName(static_cast<std::uint32_t>(ttyNr), procDir);
  return true;
}

// Splits at NUL bytes; the final NUL adds no empty argument, so "ls\0-l\0" gives {"ls", "-l"}, but
// an empty argument between two NULs is kept.
std::vector<std::string> splitCommandLine(const std::string& raw) {
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace

std::filesystem::path processExecutable(std::int32_t pid) {
  auto exe = readLink("/proc/" + std::to_string(pid) + "/exe").string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  try {
    const auto proc = openDirectory("/proc");
    if (!proc) return out;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(proc.get())) {
      ProcessInfo info;
      // Names such as "self" or "cpuinfo" do not parse and are skipped.
      if (!parseNumber(std::string_view(entry->d_name), info.pid) || info.pid <= 0) continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      struct stat st {};
      // Keeps only entries whose /proc directory belongs to the real user id; a failing stat means
      // the process already ended.
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
      if (!readStat(dir, info)) continue;
      if (const auto cmdline = readWholeFile(dir + "/cmdline")) info.argv = splitCommandLine(*cmdline);
      info.exe = processExecutable(info.pid);
      info.cwd = readLink(dir + "/cwd");
      out.push_back(std::move(info));
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<std::filesystem::path> mappedFiles(std::int32_t pid) {
  std::vector<std::filesystem::path> out;
  try {
    const auto maps = readWholeFile("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return out;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < maps->size()) {
      auto end = maps->find('\n', start);
      if (end == std::string::npos) end = maps->size();
      const std::string_view line(maps->data() + start, end - start);
      // address perms offset dev inode pathname: the path is the first '/' after the inode.
      if (const auto slash = line.find(" /"); slash != std::string_view::npos) {
        std::string path(line.substr(slash + 1));
        // Entries without a path, such as "[heap]", have no " /" and are skipped; the set keeps
        // only the first line naming each file, so the order follows the maps file.
        if (seen.insert(path).second) out.emplace_back(path);
      }
      start = end + 1;
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<std::filesystem::path> userSocketsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  try {
    const auto dir = openDirectory(folder.c_str());
    if (!dir) return out;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const auto path = folder / name;
      struct stat st {};
      // lstat, so a symbolic link to a socket is not counted.
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == me) out.push_back(path);
    }
    // Sorted so that the result does not depend on the order readdir returns.
    std::sort(out.begin(), out.end());
  } catch (...) {
    out.clear();
  }
  return out;
}

std::uint32_t currentUserId() { return static_cast<std::uint32_t>(::getuid()); }

std::int32_t currentProcessId() { return static_cast<std::int32_t>(::getpid()); }

}  // namespace deskwave
