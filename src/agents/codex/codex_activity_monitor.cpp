#include "agents/codex/codex_activity_monitor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agents/codex/codex_rollout.h"
#include "capture/claude_transcript.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;
namespace cr = codex_rollout;

// The desk-or-not answers kept between polls; past this many they are read afresh.
constexpr std::size_t kMaxRemembered = 64;

}  // namespace

std::shared_ptr<CodexActivityMonitor> CodexActivityMonitor::create(Runtime runtime, fs::path home,
                                                                   std::shared_ptr<TreeChanges> changes) {
  return std::shared_ptr<CodexActivityMonitor>(
      new CodexActivityMonitor(std::move(runtime), std::move(home), std::move(changes)));
}

CodexActivityMonitor::CodexActivityMonitor(Runtime runtime, fs::path home, std::shared_ptr<TreeChanges> changes)
    : runtime_(std::move(runtime)), sessionsRoot_(codexSessionsRoot(home)), changes_(std::move(changes)) {}

CodexActivityMonitor::~CodexActivityMonitor() { timer_.cancel(); }

void CodexActivityMonitor::start() {
  if (started_) return;
  started_ = true;
  const std::weak_ptr<CodexActivityMonitor> weak = weak_from_this();
  timer_ = runtime_.utility->repeat(Seconds(kPollPeriod), Seconds(kPollPeriod), [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

std::optional<TranscriptStamp> CodexActivityMonitor::newestDeskRollout() {
  std::vector<TranscriptStamp> files;
  forEachCodexRollout(sessionsRoot_, [&](const fs::path& file) { files.push_back(stampOf(file)); });
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  if (deskByFile_.size() > kMaxRemembered) deskByFile_.clear();
  for (auto& stamp : files) {
    auto known = deskByFile_.find(stamp.file.native());
    if (known == deskByFile_.end()) {
      const auto meta = readCodexSessionMeta(stamp.file);
      if (!meta) continue;  // its first line is still being written
      known = deskByFile_.emplace(stamp.file.native(), !meta->subagent).first;
    }
    if (known->second) return std::move(stamp);
  }
  return std::nullopt;
}

void CodexActivityMonitor::poll() {
  // An unchanged tree gives the rollout the last poll saw, unchanged: nothing
  // to read and nothing to post.
  if (!changes_.changed()) return;
  cr::RunningTurn now;
  cr::RunningTurn before;
  {
    std::lock_guard lock(mutex_);
    auto stamp = newestDeskRollout();
    if (stamp) {
      if (lastSeen_ == stamp) return;  // unchanged: no reading, nothing posted
      const auto tail = readTranscriptTail(stamp->file);
      now = cr::runningTurnFromLines(claude_transcript::tailLines(tail.bytes, tail.startsMidFile));
      lastSeen_ = std::move(stamp);
    } else {
      lastSeen_.reset();  // a rollout that comes back is read afresh
    }
    if (now == published_) return;
    before = std::exchange(published_, now);
  }
  const std::weak_ptr<CodexActivityMonitor> weak = weak_from_this();
  runtime_.main->post([weak, before = std::move(before), now = std::move(now)] {
    const auto self = weak.lock();
    if (!self) return;
    if (now.running && !before.running && self->onTurnRunning) self->onTurnRunning(true);
    if (now.text != before.text && self->onPartial) self->onPartial(now.text);
    if (!now.running && before.running && self->onTurnRunning) self->onTurnRunning(false);
  });
}

}  // namespace deskwave
