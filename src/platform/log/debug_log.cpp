#include "platform/log/debug_log.h"

#include "platform/files/file_append.h"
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

void DebugLog::log(LogCategory category, std::string_view message) {
  std::string line = linePrefix(category);
  line += message;
  write(line);
}

DebugLog::Sink DebugLog::sink(LogCategory category) {
  return [weak = weak_from_this(), prefix = linePrefix(category)](const std::string& line) {
    auto self = weak.lock();
    if (!self) return;
    self->write(line.starts_with(prefix) ? line : prefix + line);
  };
}

void DebugLog::write(std::string_view message) {
  std::string line = "[" + localTimeOfDay(clock_->now()) + "] ";
  line += message;
  echo_("[ResponseWatcher] " + line);
  appendToFile(file_, line + "\n");  // failures are ignored: the log must never disturb its caller
  main_->post([weak = weak_from_this(), line = std::move(line)] {
    if (auto self = weak.lock()) self->append(line);
  });
}

void DebugLog::append(const std::string& line) {
  auto list = entries_.get();
  list.push_back(line);
  if (list.size() > kMaxEntries) list.erase(list.begin(), list.end() - kMaxEntries);
  entries_.assign(std::move(list));
}

}  // namespace deskwave
