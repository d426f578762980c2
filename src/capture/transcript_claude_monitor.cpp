/*
 * Fits Claude Code's session layout into SessionTurnReader and passes the turns it returns on to
 * the callbacks. claudeSessions builds the SessionFormat: a walk over every project folder, a
 * listing of one folder, and a grouper wrapping ct::TurnGrouper; isDeskSession is left unset.
 * start() settles the reader and then polls it on a repeating utility timer. Each turn is posted
 * to the main executor through a weak pointer, so a task posted after the monitor is gone does
 * nothing.
 */
#include "capture/transcript_claude_monitor.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/files/file_info.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;
namespace ct = claude_transcript;

// Claude's turn rules behind the session reader's grouping.
class ClaudeTurnGrouping final : public SessionTurnGrouper {
 public:
  // Each call goes to ct::TurnGrouper unchanged; the class only adapts it to the virtual
  // interface.
  void closeBefore(const ct::Json& entry) override { grouper_.closeBefore(entry); }
  void add(const ct::Json& entry) override { grouper_.add(entry); }
  bool idle() const override { return grouper_.idle(); }
  bool endPending() const override { return grouper_.endPending(); }
  void finishPending() override { grouper_.finishPending(); }
  std::vector<ct::Turn> take() override { return grouper_.take(); }

 private:
  ct::TurnGrouper grouper_;
};

// The lambdas capture projectsRoot by value, so the format does not depend on the caller's path
// object.
SessionFormat claudeSessions(const fs::path& projectsRoot) {
  SessionFormat format;
  format.sessionsKey = TranscriptClaudeMonitor::kSessionsKey;
  format.lastTSKey = TranscriptClaudeMonitor::kLastTSKey;
  format.forEachSession = [projectsRoot](const std::function<void(const fs::path&)>& visit) {
    forEachClaudeSession(projectsRoot, visit);
  };
  format.forEachSessionIn = [projectsRoot](const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
    return forEachClaudeSessionIn(projectsRoot, folder, visit);
  };
  format.makeGrouper = [] { return std::make_unique<ClaudeTurnGrouping>(); };
  return format;
}

// The session files directly in one project's folder.
void visitProjectSessions(const fs::path& projectFolder, const std::function<void(const fs::path&)>& visit) {
  // A folder that cannot be listed is skipped silently. Only non-folder entries with a ".jsonl"
  // extension are visited.
  const auto files = listVisibleEntries(projectFolder);
  if (!files) return;
  for (const auto& file : *files)
    if (!file.isDirectory && hasJsonlExtension(file.path)) visit(file.path);
}

}  // namespace

void forEachClaudeSession(const fs::path& projectsRoot, const std::function<void(const fs::path&)>& visit) {
  // A missing root visits nothing.
  const auto projects = listVisibleEntries(projectsRoot);
  if (!projects) return;
  for (const auto& project : *projects) {
    if (project.isDirectory) visitProjectSessions(project.path, visit);
  }
}

std::optional<fs::path> forEachClaudeSessionIn(const fs::path& projectsRoot, const fs::path& folder,
                                               const std::function<void(const fs::path&)>& visit) {
  // Sessions lie only in the projects' own folders, one below the root.
  const auto project = comparableFolder(folder);
  if (project.filename().empty() || isHidden(project) || project.parent_path() != comparableFolder(projectsRoot))
    return std::nullopt;
  // The path is rebuilt from projectsRoot so that it matches the paths forEachClaudeSession
  // visits.
  const auto spelled = projectsRoot / project.filename();
  visitProjectSessions(spelled, visit);
  return spelled;
}

// Files whose time cannot be read count as oldest, though the first one visited still becomes
// best. Only a strictly newer time replaces best, so a tie keeps the file visited first.
std::optional<fs::path> newestClaudeSession(const fs::path& projectsRoot) {
  std::optional<fs::path> best;
  WallTime bestTime = WallTime::min();
  forEachClaudeSession(projectsRoot, [&](const fs::path& file) {
    const auto modified = modificationTime(file).value_or(WallTime::min());
    if (!best || modified > bestTime) {
      best = file;
      bestTime = modified;
    }
  });
  return best;
}

std::shared_ptr<TranscriptClaudeMonitor> TranscriptClaudeMonitor::create(Runtime runtime, fs::path home,
                                                                         std::shared_ptr<SettingsStore> settings,
                                                                         std::shared_ptr<DebugLog> log,
                                                                         std::shared_ptr<TreeChanges> changes) {
  // The constructor is private, so make_shared cannot reach it. create makes the monitor owned by
  // a shared_ptr, which weak_from_this in start and report requires.
  return std::shared_ptr<TranscriptClaudeMonitor>(new TranscriptClaudeMonitor(
      std::move(runtime), std::move(home), std::move(settings), std::move(log), std::move(changes)));
}

TranscriptClaudeMonitor::TranscriptClaudeMonitor(Runtime runtime, fs::path home,
                                                 std::shared_ptr<SettingsStore> settings, std::shared_ptr<DebugLog> log,
                                                 std::shared_ptr<TreeChanges> changes)
    : runtime_(std::move(runtime)), projectsRoot_(home / ".claude" / "projects"), log_(std::move(log)),
      reader_(claudeSessions(projectsRoot_), std::move(settings), runtime_.clock, std::move(changes)) {}

TranscriptClaudeMonitor::~TranscriptClaudeMonitor() { timer_.cancel(); }

std::optional<fs::path> TranscriptClaudeMonitor::activeSessionFile() const {
  return newestClaudeSession(projectsRoot_);
}

void TranscriptClaudeMonitor::start() {
  // started_ is read and written on the main thread only.
  if (started_) return;
  started_ = true;
  // The reader is started before the timer, so the first poll has its starting point.
  reader_.start();
  log_->log(LogCategory::claudeMonitor, "watching Claude conversation (continuous)");
  const std::weak_ptr<TranscriptClaudeMonitor> weak = weak_from_this();
  // The first poll comes kPollPeriod (2.0) seconds after start, then every 2 seconds. The weak
  // capture keeps the timer from holding the monitor alive.
  timer_ = runtime_.utility->repeat(Seconds(kPollPeriod), Seconds(kPollPeriod), [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void TranscriptClaudeMonitor::poll() {
  for (const auto& turn : reader_.poll()) report(turn);
}

void TranscriptClaudeMonitor::report(const ct::Turn& turn) {
  const std::weak_ptr<TranscriptClaudeMonitor> weak = weak_from_this();
  // A user turn reports only onUserPrompt and returns, so the reply and question branches are
  // skipped for it.
  if (turn.isUser) {
    log_->log(LogCategory::claudeMonitor,
              "new user prompt (" + std::to_string(graphemeCount(turn.text)) + " chars) \u2192 mirroring");
    runtime_.main->post([weak, text = turn.text] {
      if (auto self = weak.lock(); self && self->onUserPrompt) self->onUserPrompt(text);
    });
    return;
  }
  // An assistant turn may carry both text and a question. Its text is posted before the question.
  // Empty text skips onReply, but the question is still reported.
  if (!turn.text.empty()) {
    log_->log(LogCategory::claudeMonitor,
              "new reply (" + std::to_string(graphemeCount(turn.text)) + " chars) \u2192 mirroring");
    runtime_.main->post([weak, text = turn.text] {
      if (auto self = weak.lock(); self && self->onReply) self->onReply(text);
    });
  }
  if (turn.question) {
    log_->log(LogCategory::claudeMonitor,
              "questionnaire (" + std::to_string(turn.question->options.size()) + " options) \u2192 phone popup");
    // The question is copied into the task so that it outlives `turn`.
    runtime_.main->post([weak, question = *turn.question] {
      if (auto self = weak.lock(); self && self->onQuestion)
        self->onQuestion(question.text, question.options, question.descriptions);
    });
  }
}

}  // namespace deskwave
