#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log_category.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/observable.h"

namespace deskwave {

// The program's debug log: one line per user-meaningful event, as
// "[HH:mm:ss] message", each from one component (`LogCategory`). Each line is
// echoed to standard output with the prefix "[ResponseWatcher] ", appended to
// the log file, and kept (newest 200) in `entries` for the interface.
class DebugLog : public std::enable_shared_from_this<DebugLog> {
 public:
  static constexpr std::size_t kMaxEntries = 200;
  using Echo = std::function<void(std::string_view)>;
  using Sink = std::function<void(const std::string&)>;

  // `echo` receives each prefixed line without its newline; by default it goes
  // to standard output.
  static std::shared_ptr<DebugLog> create(std::filesystem::path file, std::shared_ptr<Executor> main,
                                          std::shared_ptr<Clock> clock, Echo echo = {});

  // Writes `message` after the category's tag. Callable from any thread: the
  // file append happens on the calling thread, `entries` changes later, on the
  // main thread.
  void log(LogCategory category, std::string_view message);

  // A plain line callback for components that do not know the log (the
  // platform services, the terminal path): each line is logged under
  // `category`, its tag added unless the line already starts with it. The sink
  // holds the log weakly.
  Sink sink(LogCategory category);

  // Main thread only.
  Observable<std::vector<std::string>>& entries() { return entries_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  DebugLog(std::filesystem::path file, std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock, Echo echo);
  void write(std::string_view message);
  void append(const std::string& line);

  std::filesystem::path file_;
  std::shared_ptr<Executor> main_;
  std::shared_ptr<Clock> clock_;
  Echo echo_;
  Observable<std::vector<std::string>> entries_;
};

}  // namespace deskwave
