#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/line_folder.h"
#include "platform/log/log_category.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/observable.h"

namespace deskwave {

// The program's debug log: one line per user-meaningful event, as
// "[HH:mm:ss] message", each from one component (`LogCategory`). Each line is
// echoed to standard output with the prefix "[ResponseWatcher] ", appended to
// the log file, and kept (newest 200) in `entries` for the interface.
//
// The log stays small: lines that keep coming round are folded (`LineFolder`:
// held back and written once a minute as "… (repeated N times)"), and a file
// that would pass 5 MiB is renamed to "<name>.1" (replacing the one before)
// and started afresh.
class DebugLog : public std::enable_shared_from_this<DebugLog> {
 public:
  static constexpr std::size_t kMaxEntries = 200;
  static constexpr std::uintmax_t kMaxFileBytes = 5 * 1024 * 1024;
  using Echo = std::function<void(std::string_view)>;
  using Sink = std::function<void(const std::string&)>;

  // `echo` receives each prefixed line without its newline; by default it goes
  // to standard output.
  static std::shared_ptr<DebugLog> create(std::filesystem::path file, std::shared_ptr<Executor> main,
                                          std::shared_ptr<Clock> clock, Echo echo = {});
  // Writes what is still held back as repeated to the file.
  ~DebugLog();

  // Writes `message` after the category's tag. Callable from any thread: the
  // file append happens on the calling thread, `entries` changes later, on the
  // main thread.
  void log(LogCategory category, std::string_view message);

  // A plain line callback for components that do not know the log (the
  // platform services, the terminal path): each line is logged under
  // `category`, its tag added unless the line already starts with it. The sink
  // holds the log weakly.
  Sink sink(LogCategory category);

  // The file that takes over from `file()` when it is rotated.
  std::filesystem::path olderFile() const;

  // Main thread only.
  Observable<std::vector<std::string>>& entries() { return entries_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  DebugLog(std::filesystem::path file, std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock, Echo echo);
  void write(LogCategory category, const std::string& message);
  void expire(std::uint64_t timer);
  // Stamps the messages that have passed the folder with the time of day and
  // appends them to the file, in order, rotating when due; returns the lines.
  // The caller holds `mutex_`.
  std::vector<std::string> storeLocked(const std::vector<std::string>& messages);
  // Then the lines go to the echo and `entries`, and the folder's next minute
  // is timed, outside the lock.
  void publish(const std::vector<std::string>& lines, std::optional<std::uint64_t> timer);
  void appendToLog(const std::string& line);
  void append(const std::string& line);

  std::filesystem::path file_;
  std::shared_ptr<Executor> main_;
  std::shared_ptr<Clock> clock_;
  Echo echo_;
  Observable<std::vector<std::string>> entries_;
  std::mutex mutex_;  // guards `folder_` and the file's appends and rotation
  LineFolder folder_;
};

}  // namespace deskwave
