#include "platform/log/debug_log.h"

#include <system_error>

#include "platform/files/file_append.h"
#include "platform/files/file_info.h"
#include "platform/runtime/console.h"
#include "platform/text/time_format.h"

namespace deskwave {

std::string_view logTag(LogCategory category) {
  switch (category) {
    case LogCategory::bridge:
    case LogCategory::watcher:
    case LogCategory::desktop:
      return {};
    case LogCategory::paste:
      return "PASTE";
    case LogCategory::question:
      return "QUESTION";
    case LogCategory::claudeMonitor:
      return "ClaudeMonitor";
    case LogCategory::codexMonitor:
      return "CodexMonitor";
    case LogCategory::terminal:
      return "TERMINAL";
    case LogCategory::relay:
      return "RELAY";
    case LogCategory::push:
      return "APNs";
    case LogCategory::webPush:
      return "WebPush";
    case LogCategory::secrets:
      return "Secrets";
    case LogCategory::dnssd:
      return "DNS-SD";
    case LogCategory::keepAwake:
      return "Keep-awake";
    case LogCategory::setup:
      return "Setup";
    case LogCategory::outbox:
      return "Outbox";
  }
  return {};
}

std::shared_ptr<DebugLog> DebugLog::create(std::filesystem::path file, std::shared_ptr<Executor> main,
                                           std::shared_ptr<Clock> clock, Echo echo) {
  if (!echo) echo = [](std::string_view line) { printLine(line); };
  return std::shared_ptr<DebugLog>(new DebugLog(std::move(file), std::move(main), std::move(clock), std::move(echo)));
}

DebugLog::DebugLog(std::filesystem::path file, std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock, Echo echo)
    : file_(std::move(file)), main_(std::move(main)), clock_(std::move(clock)), echo_(std::move(echo)) {}

namespace {

// What starts each line of the category: "TAG: ", or nothing.
std::string linePrefix(LogCategory category) {
  const auto tag = logTag(category);
  return tag.empty() ? std::string() : std::string(tag) + ": ";
}

}  // namespace

DebugLog::~DebugLog() {
  // Only to the file: whoever receives the echo may be gone by now.
  std::lock_guard lock(mutex_);
  storeLocked(folder_.flush());
}

std::filesystem::path DebugLog::olderFile() const {
  auto older = file_;
  older += ".1";
  return older;
}

void DebugLog::log(LogCategory category, std::string_view message) {
  std::string line = linePrefix(category);
  line += message;
  write(category, line);
}

DebugLog::Sink DebugLog::sink(LogCategory category) {
  return [weak = weak_from_this(), prefix = linePrefix(category), category](const std::string& line) {
    auto self = weak.lock();
    if (!self) return;
    self->write(category, line.starts_with(prefix) ? line : prefix + line);
  };
}

void DebugLog::write(LogCategory category, const std::string& message) {
  std::vector<std::string> lines;
  std::optional<std::uint64_t> timer;
  {
    std::lock_guard lock(mutex_);
    auto result = folder_.offer(category, message, clock_->monotonic());
    lines = storeLocked(result.lines);
    timer = result.timer;
  }
  publish(lines, timer);
}

void DebugLog::expire(std::uint64_t timer) {
  std::vector<std::string> lines;
  std::optional<std::uint64_t> next;
  {
    std::lock_guard lock(mutex_);
    auto result = folder_.expire(timer, clock_->monotonic());
    lines = storeLocked(result.lines);
    next = result.timer;
  }
  publish(lines, next);
}

std::vector<std::string> DebugLog::storeLocked(const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& message : messages) {
    lines.push_back("[" + localTimeOfDay(clock_->now()) + "] " + message);
    appendToLog(lines.back());
  }
  return lines;
}

void DebugLog::publish(const std::vector<std::string>& lines, std::optional<std::uint64_t> timer) {
  for (const auto& line : lines) {
    echo_("[ResponseWatcher] " + line);
    main_->post([weak = weak_from_this(), line] {
      if (auto self = weak.lock()) self->append(line);
    });
  }
  if (timer) {
    main_->postAfter(LineFolder::kWindow, [weak = weak_from_this(), id = *timer] {
      if (auto self = weak.lock()) self->expire(id);
    });
  }
}

void DebugLog::appendToLog(const std::string& line) {
  // Failures are ignored: the log must never disturb its caller.
  const std::string bytes = line + "\n";
  if (auto status = fileStatus(file_); status && status->size > 0 && status->size + bytes.size() > kMaxFileBytes) {
    std::error_code ignored;
    std::filesystem::rename(file_, olderFile(), ignored);
  }
  appendToFile(file_, bytes);
}

void DebugLog::append(const std::string& line) {
  auto list = entries_.get();
  list.push_back(line);
  if (list.size() > kMaxEntries) list.erase(list.begin(), list.end() - kMaxEntries);
  entries_.assign(std::move(list));
}

}  // namespace deskwave
