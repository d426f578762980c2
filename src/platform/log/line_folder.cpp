#include "platform/log/line_folder.h"

namespace deskwave {

std::string LineFolder::summary(const std::string& message, std::size_t count) {
  return message + " \u2026 (repeated " + std::to_string(count) + (count == 1 ? " time)" : " times)");
}

void LineFolder::remember(const Key& key, MonoTime now) {
  recent_.emplace_back(key, now);
  if (recent_.size() > kMaxPeriod) recent_.pop_front();
}

void LineFolder::collectSummaries(std::vector<std::string>& out) {
  if (!run_) return;
  for (auto& slot : run_->block) {
    if (slot.repeats > 0) out.push_back(summary(slot.key.text, slot.repeats));
    slot.repeats = 0;
  }
}

void LineFolder::count() {
  ++run_->block[run_->next].repeats;
  run_->next = (run_->next + 1) % run_->block.size();
}

void LineFolder::newMinute(Result& result, MonoTime now) {
  collectSummaries(result.lines);
  run_->id = nextId_++;
  run_->started = now;
  result.timer = run_->id;
}

LineFolder::Result LineFolder::offer(LogCategory category, const std::string& message, MonoTime now) {
  Result result;
  Key key{category, message};
  if (run_) {
    if (run_->block[run_->next].key == key) {
      if (now - run_->started >= kWindow) newMinute(result, now);
      count();
      remember(key, now);
      return result;
    }
    // The pattern is broken: what was held back is written before this line.
    collectSummaries(result.lines);
    run_.reset();
  }
  // The shortest block that this line starts again.
  for (std::size_t period = 1; period <= recent_.size(); ++period) {
    const auto& [earlier, at] = recent_[recent_.size() - period];
    if (!(earlier == key) || now - at >= kWindow) continue;
    Run run{nextId_++, {}, 0, now};
    for (auto it = recent_.end() - static_cast<std::ptrdiff_t>(period); it != recent_.end(); ++it)
      run.block.push_back(Slot{it->first, 0});
    run_ = std::move(run);
    count();
    result.timer = run_->id;
    remember(key, now);
    return result;
  }
  result.lines.push_back(message);
  remember(key, now);
  return result;
}

LineFolder::Result LineFolder::expire(std::uint64_t timer, MonoTime now) {
  Result result;
  if (!run_ || run_->id != timer) return result;
  bool held = false;
  for (const auto& slot : run_->block) held = held || slot.repeats > 0;
  // A minute without a repeat ends the repetition; otherwise it folds on.
  if (held) newMinute(result, now);
  else run_.reset();
  return result;
}

std::vector<std::string> LineFolder::flush() {
  std::vector<std::string> out;
  collectSummaries(out);
  run_.reset();
  return out;
}

}  // namespace deskwave
