/*
 * Coordinates up to three reply readers for one prompt and delivers the first acceptable reply.
 * start() schedules a start delay, after which a repeating timer calls pollCapture, and a timeout
 * that calls stop(). Each poll tries the database reader, then the transcript reader while the
 * database is missing or unavailable, then the window reader once windowDelay_ has passed. When no
 * reader gives a reply, the window reader's text is posted to the main thread as a partial reply.
 * The flags under mutex_ decide delivery: claimDelivery marks it once and cancels the timers, and
 * handOver checks stopped_ on the main thread before calling onResponse.
 */
#include "capture/response_watcher.h"

#include <utility>

#include "capture/text_rules.h"
#include "platform/text/text.h"

namespace deskwave {

std::shared_ptr<ResponseWatcher> ResponseWatcher::create(std::int32_t pid, std::string target, std::string sentPrompt,
                                                         WatcherReaders readers, Runtime runtime,
                                                         std::shared_ptr<DebugLog> log) {
  // The constructor is private, so make_shared cannot reach it; the watcher must be owned by a
  // shared_ptr for weak_from_this to work.
  return std::shared_ptr<ResponseWatcher>(new ResponseWatcher(pid, std::move(target), std::move(sentPrompt),
                                                              std::move(readers), std::move(runtime), std::move(log)));
}

ResponseWatcher::ResponseWatcher(std::int32_t pid, std::string target, std::string sentPrompt, WatcherReaders readers,
                                 Runtime runtime, std::shared_ptr<DebugLog> log)
    : pid_(pid), target_(std::move(target)), sentPrompt_(std::move(sentPrompt)), readers_(std::move(readers)),
      runtime_(std::move(runtime)), log_(std::move(log)), startedAt_(runtime_.clock->monotonic()) {
  // For Cursor the window reader waits kCursorWindowDelay (45) seconds; other targets drop the
  // database and transcript readers, so only the window reader is polled.
  if (lowercased(target_) == "cursor") {
    windowDelay_ = kCursorWindowDelay;
    log_->log(LogCategory::watcher, "  Capture: Cursor DB + transcript (premium), Accessibility (generic backup)");
  } else {
    windowDelay_ = 0;
    readers_.db.reset();
    readers_.transcript.reset();
    log_->log(LogCategory::watcher, "  Capture: Accessibility window-read (GENERIC \u2014 works on any AI app)");
  }
}

ResponseWatcher::~ResponseWatcher() { cancelTimers(); }

bool ResponseWatcher::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool ResponseWatcher::responseDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void ResponseWatcher::start() {
  {
    std::lock_guard lock(mutex_);
    // A watcher starts at most once: after stop, a delivery or an earlier start this does nothing.
    if (active_ || stopped_ || delivered_) return;
    active_ = true;
  }
  startedAt_ = runtime_.clock->monotonic();
  log_->log(LogCategory::watcher, "\u25B6 start: target='" + target_ + "' pid=" + std::to_string(pid_) + ", prompt " +
                                      std::to_string(graphemeCount(sentPrompt_)) + " chars");
  const std::weak_ptr<ResponseWatcher> weak = weak_from_this();
  // The tasks hold only a weak pointer, so they never keep the watcher alive and do nothing after
  // it is destroyed.
  auto startDelay = runtime_.background->postAfter(Seconds(kStartDelay), [weak] {
    if (auto self = weak.lock()) self->beginCapturePolling();
  });
  auto timeout = runtime_.background->postAfter(Seconds(kTimeout), [weak] {
    auto self = weak.lock();
    if (!self || !self->active()) return;
    self->log_->log(LogCategory::watcher, "\u23F0 Timeout \u2014 stopping");
    self->stop();
  });
  // stop() may run between setting active_ and storing the handles, when it can only cancel empty
  // handles; the new timers are then cancelled here.
  bool stoppedMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    startDelay_ = startDelay;
    timeout_ = timeout;
    stoppedMeanwhile = !active_;
  }
  if (stoppedMeanwhile) cancelTimers();
}

void ResponseWatcher::beginCapturePolling() {
  {
    std::lock_guard lock(mutex_);
    // polling_ is never cleared, so at most one repeat timer is created per watcher.
    if (!active_ || polling_) return;
    polling_ = true;
  }
  log_->log(LogCategory::watcher, "\u25B6 Transcript poll every 2s");
  const std::weak_ptr<ResponseWatcher> weak = weak_from_this();
  // The first poll runs at once, then every kPollPeriod seconds.
  auto timer = runtime_.utility->repeat(Seconds(0), Seconds(kPollPeriod), [weak] {
    if (auto self = weak.lock()) self->pollCapture();
  });
  bool stoppedMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    pollTimer_ = timer;
    stoppedMeanwhile = !active_;
  }
  // The same race as in start(): a stop that came before the handle was stored cancels it here.
  if (stoppedMeanwhile) timer.cancel();
}

bool ResponseWatcher::followedBy(const std::string& prompt) {
  // With a database or transcript reader the reply cannot be bounded, so false is returned and
  // nothing changes.
  if (readers_.db || readers_.transcript) return false;
  // std::exchange returns the old flag, so only the first newer prompt reaches the window reader;
  // later calls still return true.
  if (!std::exchange(followed_, true)) readers_.window->setFollowingPrompt(prompt);
  return true;
}

void ResponseWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    active_ = false;
  }
  cancelTimers();
}

void ResponseWatcher::cancelTimers() {
  // The handles are copied under the lock and cancelled after it is released, so cancel never runs
  // while mutex_ is held.
  TaskHandle startDelay, pollTimer, timeout;
  {
    std::lock_guard lock(mutex_);
    startDelay = startDelay_;
    pollTimer = pollTimer_;
    timeout = timeout_;
  }
  startDelay.cancel();
  pollTimer.cancel();
  timeout.cancel();
}

bool ResponseWatcher::tryDeliver(const std::optional<std::string>& reply, const char* via) {
  if (!reply) return false;
  // The trimmed text is both checked and delivered; whitespace alone counts as no reply, and the
  // next reader is tried.
  const auto text = trimWhitespace(*reply);
  if (text.empty() || text_rules::looksLikeDeskwaveDebugLog(text) || !text_rules::isValidReply(text, sentPrompt_))
    return false;
  deliver(text, via);
  return true;
}

void ResponseWatcher::pollCapture() {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || delivered_) return;
  }
  const auto n = std::to_string(++pollCount_);

  if (readers_.db) {
    log_->log(LogCategory::watcher, "Poll #" + n + " [db]: " + readers_.db->lastStatus());
    if (tryDeliver(readers_.db->pollStableReply(), "db")) return;
  }
  // The transcript reader is polled only when there is no database reader or its source is
  // unavailable.
  if (readers_.transcript && (!readers_.db || !readers_.db->dbAvailable())) {
    log_->log(LogCategory::watcher, "Poll #" + n + " [transcript]: " + readers_.transcript->lastStatus());
    if (tryDeliver(readers_.transcript->pollStableReply(), "transcript")) return;
  }
  const double sinceStart = std::chrono::duration<double>(runtime_.clock->monotonic() - startedAt_).count();
  // Example: for Cursor, polls in the first 45 seconds after start skip the window reader; with
  // windowDelay_ 0 it is read from the first poll.
  if (sinceStart < windowDelay_) {
    log_->log(LogCategory::watcher, "Poll #" + n + " [ax]: holding for premium reader");
    return;
  }
  log_->log(LogCategory::watcher, "Poll #" + n + " [ax]: " + readers_.window->lastStatus());
  if (tryDeliver(readers_.window->pollStableReply(), "ax")) return;

  // With no final reply, the window reader's latest text is offered as partial; empty text is not
  // posted.
  auto partial = trimWhitespace(readers_.window->lastReply());
  if (partial.empty()) return;
  runtime_.main->post([weak = weak_from_this(), partial = std::move(partial)] {
    auto self = weak.lock();
    if (!self || !self->onPartial) return;
    {
      std::lock_guard lock(self->mutex_);
      // Checked again on the main thread, since a delivery or stop may have happened after the
      // post.
      if (self->delivered_ || self->stopped_) return;
    }
    self->onPartial(partial);
  });
}

bool ResponseWatcher::claimDelivery() {
  {
    std::lock_guard lock(mutex_);
    // Only the first caller that finds the watcher active sets delivered_, so a reply is handed
    // over once even if polls race.
    if (!active_ || delivered_) return false;
    delivered_ = true;
    active_ = false;
  }
  cancelTimers();
  return true;
}

void ResponseWatcher::deliver(const std::string& text, const char* via) {
  // A reply read by a poll that stop() overtook is dropped here.
  if (!claimDelivery()) return;
  log_->log(LogCategory::watcher, std::string("\u2705 Response via ") + via + ": " +
                                      std::to_string(graphemeCount(text)) + " chars \u2014 sending to iPhone");
  // The log preview takes the first 120 graphemes and joins its lines into one line.
  const auto preview = graphemePrefix(text, 120);
  const auto lines = text_rules::splitLines(preview);
  std::string shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) shown += "\u21B5";  // each newline shows as ↵
    shown += lines[i];
  }
  log_->log(LogCategory::watcher, "   Preview: \"" + shown + "\"");
  // The text is copied into the task so that handOver runs on the main thread.
  runtime_.main->post([weak = weak_from_this(), text] {
    if (auto self = weak.lock()) self->handOver(text);
  });
}

void ResponseWatcher::handOver(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // stopped by its owner after the reply was found
  }
  if (onResponse) onResponse(target_, text);
}

}  // namespace deskwave
