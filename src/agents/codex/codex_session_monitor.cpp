/*
 * Adapts the Codex rollout format to the shared SessionTurnReader and reports the turns it finds.
 * codexSessions builds the SessionFormat: the progress key, a walker over rollout files, a new
 * grouper on demand, and a desk-session test read from each file's first line. start() starts the
 * reader and a repeating timer on the utility executor. Each poll takes the reader's new turns and
 * posts each one, on the main executor, to onUserPrompt or onReply.
 */
#include "agents/codex/codex_session_monitor.h"

#include <string>
#include <utility>
#include <vector>

#include "agents/codex/codex_rollout.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;
namespace cr = codex_rollout;
namespace ct = claude_transcript;

// Codex's turn rules behind the session reader's grouping.
class CodexTurnGrouping final : public SessionTurnGrouper {
 public:
  void add(const ct::Json& entry) override { grouper_.add(entry); }
  // Exposes the grouper's idle state to the reader, which uses it to tell whether reply text is
  // still being collected.
  bool idle() const override { return grouper_.idle(); }
  std::vector<ct::Turn> take() override { return grouper_.take(); }

 private:
  cr::TurnGrouper grouper_;
};

SessionFormat codexSessions(const fs::path& sessionsRoot) {
  SessionFormat format;
  format.sessionsKey = CodexSessionMonitor::kSessionsKey;
  format.forEachSession = [sessionsRoot](const std::function<void(const fs::path&)>& visit) {
    forEachCodexRollout(sessionsRoot, visit);
  };
  format.makeGrouper = [] { return std::make_unique<CodexTurnGrouping>(); };
  // nullopt while the first line is unreadable or not whole leaves the answer open. A readable
  // first line decides it: every session that is not a subagent's counts as a desk session.
  format.isDeskSession = [](const fs::path& file) -> std::optional<bool> {
    const auto meta = readCodexSessionMeta(file);
    if (!meta) return std::nullopt;
    return !meta->subagent;
  };
  return format;
}

}  // namespace

std::shared_ptr<CodexSessionMonitor> CodexSessionMonitor::create(Runtime runtime, fs::path home,
                                                                 std::shared_ptr<SettingsStore> settings,
                                                                 std::shared_ptr<DebugLog> log,
                                                                 std::shared_ptr<TreeChanges> changes) {
  return std::shared_ptr<CodexSessionMonitor>(new CodexSessionMonitor(
      std::move(runtime), std::move(home), std::move(settings), std::move(log), std::move(changes)));
}

// runtime_ is declared before reader_, so it is already initialised when reader_ reads
// runtime_.clock from it.
CodexSessionMonitor::CodexSessionMonitor(Runtime runtime, fs::path home, std::shared_ptr<SettingsStore> settings,
                                         std::shared_ptr<DebugLog> log, std::shared_ptr<TreeChanges> changes)
    : runtime_(std::move(runtime)), log_(std::move(log)),
      reader_(codexSessions(codexSessionsRoot(home)), std::move(settings), runtime_.clock, std::move(changes)) {}

// Cancels the repeating poll when the monitor goes away.
CodexSessionMonitor::~CodexSessionMonitor() { timer_.cancel(); }

void CodexSessionMonitor::start() {
  // Guards against a second start, which would start the reader and a timer again.
  if (started_) return;
  started_ = true;
  reader_.start();
  log_->log(LogCategory::codexMonitor, "watching Codex conversations (continuous)");
  // The timer holds only a weak pointer, so it never keeps the monitor alive; once the monitor is
  // gone, lock fails and the poll is skipped.
  const std::weak_ptr<CodexSessionMonitor> weak = weak_from_this();
  timer_ = runtime_.utility->repeat(Seconds(kPollPeriod), Seconds(kPollPeriod), [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void CodexSessionMonitor::poll() {
  const std::weak_ptr<CodexSessionMonitor> weak = weak_from_this();
  for (auto& turn : reader_.poll()) {
    // The logged length counts graphemes, not bytes.
    const auto chars = std::to_string(graphemeCount(turn.text));
    if (turn.isUser) {
      log_->log(LogCategory::codexMonitor, "new user prompt (" + chars + " chars) \u2192 mirroring");
      // Each turn is posted separately, in the order reader_.poll() returned them. The callback is
      // checked when the task runs, so one set or cleared after the post still decides.
      runtime_.main->post([weak, text = std::move(turn.text)] {
        if (auto self = weak.lock(); self && self->onUserPrompt) self->onUserPrompt(text);
      });
    } else {
      log_->log(LogCategory::codexMonitor, "new reply (" + chars + " chars) \u2192 mirroring");
      runtime_.main->post([weak, text = std::move(turn.text)] {
        if (auto self = weak.lock(); self && self->onReply) self->onReply(text);
      });
    }
  }
}

}  // namespace deskwave
