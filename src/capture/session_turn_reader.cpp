#include "capture/session_turn_reader.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "capture/transcript_files.h"
#include "platform/files/file_info.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;
namespace ct = claude_transcript;

// What one read of a session gave: its new turns and where the next read starts.
struct SessionRead {
  std::vector<ct::Turn> turns;
  std::uint64_t resumeAt = 0;
  bool endPending = false;  // the last entry ended a turn that may go on
};

// Groups the whole lines of `tail` into turns. Reading resumes after the last
// line that left the grouper idle; a last line without its line break is
// still being written and is read again next time. With `settled` (the
// session has not changed since it was last read) a turn whose end is pending
// ends now.
SessionRead groupTurns(SessionTurnGrouper& grouper, const TranscriptTail& tail, std::uint64_t from, bool settled) {
  SessionRead result;
  result.resumeAt = from;
  std::string_view bytes = tail.bytes;
  std::uint64_t position = tail.start;
  bool first = true;
  for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n')) {
    const auto line = bytes.substr(0, lf);
    const auto lineStart = position;
    bytes.remove_prefix(lf + 1);
    position += lf + 1;
    if (std::exchange(first, false) && tail.startsMidFile) continue;  // cut by the reading
    bool added = false;
    for (const auto piece : ct::tailLines(line, false)) {
      auto entry = ct::parseEntry(piece);
      if (!entry) continue;
      // An entry that completes a pending turn leaves the grouper idle before it.
      grouper.closeBefore(*entry);
      if (!added && grouper.idle()) result.resumeAt = lineStart;
      grouper.add(*entry);
      added = true;
    }
    if (grouper.idle()) result.resumeAt = position;
  }
  if (settled && grouper.endPending()) {
    grouper.finishPending();
    if (grouper.idle()) result.resumeAt = position;
  }
  result.endPending = grouper.endPending();
  result.turns = grouper.take();
  return result;
}

// A file whose status cannot be read counts as the oldest and empty.
FileStatus statusOrOldest(const fs::path& file) { return fileStatus(file).value_or(FileStatus{WallTime::min(), 0}); }

}  // namespace

SessionTurnReader::SessionTurnReader(SessionFormat format, std::shared_ptr<SettingsStore> settings,
                                     std::shared_ptr<Clock> clock, std::shared_ptr<TreeChanges> changes)
    : format_(std::move(format)), settings_(std::move(settings)), clock_(std::move(clock)),
      changes_(std::move(changes)) {
  if (!format_.lastTSKey.empty()) lastTS_ = settings_->getString(format_.lastTSKey).value_or("");
}

void SessionTurnReader::loadProgress() {
  const auto stored = settings_->getString(format_.sessionsKey);
  const auto doc = stored ? nlohmann::json::parse(*stored, nullptr, false) : nlohmann::json();
  if (doc.is_object()) {
    if (const auto it = doc.find("polledAt"); it != doc.end() && it->is_string()) polledAt_ = it->get<std::string>();
    if (const auto it = doc.find("offsets"); it != doc.end() && it->is_object()) {
      for (const auto& [file, offset] : it->items())
        if (offset.is_number_unsigned()) offsets_[fs::path(file)] = offset.get<std::uint64_t>();
    }
  }
}

void SessionTurnReader::saveProgress() {
  nlohmann::json offsets = nlohmann::json::object();
  for (const auto& [file, offset] : offsets_) offsets[file.string()] = offset;
  settings_->setString(format_.sessionsKey,
                       nlohmann::json{{"polledAt", polledAt_}, {"offsets", std::move(offsets)}}.dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<fs::path> SessionTurnReader::newestSession() {
  const auto isDesk = [this](const fs::path& file) {
    return !format_.isDeskSession || format_.isDeskSession(file).value_or(false);
  };
  // Only the newest few files are held during the walk (newest first, equal
  // times in the order walked), not a copy of a tree that may list thousands.
  std::vector<std::pair<WallTime, fs::path>> newest;
  format_.forEachSession([&](const fs::path& file) {
    const auto modified = modificationTime(file).value_or(WallTime::min());
    if (newest.size() == kNewestCandidates && !(modified > newest.back().first)) return;
    const auto at = std::upper_bound(newest.begin(), newest.end(), modified,
                                     [](WallTime t, const auto& held) { return t > held.first; });
    newest.insert(at, {modified, file});
    if (newest.size() > kNewestCandidates) newest.pop_back();
  });
  for (const auto& [modified, file] : newest)
    if (isDesk(file)) return file;
  if (newest.size() < kNewestCandidates) return std::nullopt;  // every file was looked at
  // None of the newest holds a desk conversation: every file, newest first.
  std::vector<std::pair<WallTime, fs::path>> files;
  format_.forEachSession(
      [&](const fs::path& file) { files.emplace_back(modificationTime(file).value_or(WallTime::min()), file); });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [modified, file] : files)
    if (isDesk(file)) return file;
  return std::nullopt;
}

void SessionTurnReader::start() {
  // The walk below notes every file as it is now: only changes made from here
  // on need the next poll to walk again.
  changes_.changed();
  std::lock_guard lock(mutex_);
  loadProgress();
  const auto now = isoTimestamp(clock_->now());
  const bool legacy = !format_.lastTSKey.empty();
  const bool firstStart = polledAt_.empty() && lastTS_.empty();
  if (firstStart && legacy) {
    // The newest turn of the history, as a reference for older versions.
    if (const auto file = newestSession()) {
      const auto tail = readTranscriptTail(*file);
      const auto grouper = format_.makeGrouper();
      for (const auto line : ct::tailLines(tail.bytes, tail.startsMidFile))
        if (auto entry = ct::parseEntry(line)) grouper->add(*entry);
      grouper->finishPending();
      for (const auto& turn : grouper->take()) lastTS_ = std::max(lastTS_, turn.ts);
    }
    if (lastTS_.empty()) lastTS_ = now;
    settings_->setString(format_.lastTSKey, lastTS_);
  }
  // Sessions without progress are new from this floor on: the last poll of
  // the previous run, or after an upgrade the newest turn it reported; on the
  // very first start the history counts as reported.
  const auto floor = !polledAt_.empty() ? polledAt_ : firstStart ? std::max(now, lastTS_) : lastTS_;
  startFloor_ = floor;
  format_.forEachSession([&](const fs::path& file) {
    const auto status = statusOrOldest(file);
    const auto offset = offsets_.find(file);
    const bool unchanged =
        offset != offsets_.end() ? status.size == offset->second : isoTimestamp(status.modified) <= floor;
    // A session with something new reads as changed at the first poll.
    seen_[file.native()] =
        unchanged ? Seen{status.modified, status.size, generation_} : Seen{WallTime::min(), UINTMAX_MAX, generation_};
    if (!unchanged) readAtFirstPoll_ = true;
  });
  polledAt_ = std::max(polledAt_, floor);
  saveProgress();
  lastPoll_ = clock_->now();
}

void SessionTurnReader::note(const fs::path& file, std::vector<SessionToRead>& toRead) {
  const auto status = statusOrOldest(file);
  auto& seen = seen_[file.native()];
  const bool isNew = seen.generation == 0;
  const bool changed = isNew || seen.modified != status.modified || seen.size != status.size;
  if (changed && seen.desk == Desk::unknown && format_.isDeskSession) {
    const auto desk = format_.isDeskSession(file);
    if (!desk) {
      // Not to be told yet (its first entry is still being written): the
      // file reads as new and changed at the next poll.
      seen = Seen{WallTime::min(), UINTMAX_MAX, 0, Desk::unknown};
      undecided_ = true;
      return;
    }
    seen.desk = *desk ? Desk::yes : Desk::no;
  }
  if (seen.desk != Desk::no) {
    if (changed) toRead.push_back({file, status.modified, status.size, false, isNew});
    else if (!pendingEnds_.empty() && pendingEnds_.contains(file.native()))
      toRead.push_back({file, status.modified, status.size, true, false});
  }
  seen = Seen{status.modified, status.size, generation_, seen.desk};
}

void SessionTurnReader::listFolders(const std::vector<fs::path>& folders, std::vector<SessionToRead>& toRead,
                                    bool& someGone) {
  std::unordered_set<std::string> listed;
  for (const auto& folder : folders) {
    const auto named = format_.forEachSessionIn(folder, [&](const fs::path& file) { note(file, toRead); });
    if (named) listed.insert(named->native());
  }
  // Sessions of the listed folders that were not seen again are gone.
  if (!listed.empty()) {
    someGone = std::erase_if(seen_, [&](const auto& item) {
                 if (item.second.generation == generation_) return false;
                 const auto slash = item.first.rfind('/');
                 return slash != std::string::npos && listed.contains(item.first.substr(0, slash));
               }) > 0;
  }
  // A session whose turn waits to be ended is looked at wherever it is.
  std::vector<std::string> pending(pendingEnds_.begin(), pendingEnds_.end());
  for (const auto& file : pending) {
    const auto seen = seen_.find(file);
    if (seen != seen_.end() && seen->second.generation != generation_) note(fs::path(file), toRead);
  }
}

std::vector<ct::Turn> SessionTurnReader::poll() {
  const auto now = clock_->now();
  const auto pollTime = isoTimestamp(now);
  const auto changes = changes_.changes();
  std::lock_guard lock(mutex_);
  if (changes.kind == FolderChanges::Kind::none && pendingEnds_.empty() && !undecided_ && !readAtFirstPoll_) {
    // Every file is as the last poll left it: nothing to read.
    lastPoll_ = now;
    return {};
  }
  // Everything is listed after a change the tree cannot place, and while a
  // file is left to be told apart or start() left something to read.
  const bool walkAll =
      changes.kind == FolderChanges::Kind::everything || !format_.forEachSessionIn || undecided_ || readAtFirstPoll_;
  undecided_ = false;
  readAtFirstPoll_ = false;
  ++generation_;
  std::vector<SessionToRead> toRead;
  bool someGone = false;
  if (walkAll) {
    std::size_t listed = 0;
    format_.forEachSession([&](const fs::path& file) {
      ++listed;
      note(file, toRead);
    });
    someGone = seen_.size() != listed;
    if (someGone) std::erase_if(seen_, [this](const auto& item) { return item.second.generation != generation_; });
  } else {
    listFolders(changes.folders, toRead, someGone);
  }
  // Sessions are read in the order they were last written.
  std::stable_sort(toRead.begin(), toRead.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
  const auto offsetsBefore = offsets_;
  const auto lastTSBefore = lastTS_;
  std::vector<ct::Turn> turns;
  for (const auto& session : toRead) readSession(session, turns);
  if (someGone || offsets_.size() > kMaxSessions) pruneProgress();
  if (offsets_ != offsetsBefore) {
    polledAt_ = std::max(polledAt_, pollTime);
    saveProgress();
  }
  if (!format_.lastTSKey.empty() && lastTS_ != lastTSBefore) settings_->setString(format_.lastTSKey, lastTS_);
  lastPoll_ = now;
  return turns;
}

void SessionTurnReader::readSession(const SessionToRead& session, std::vector<ct::Turn>& out) {
  auto offset = offsets_.find(session.file);
  std::optional<std::string> floor;
  if (offset == offsets_.end()) {
    if (session.isNew) {
      // A session that appeared since the last poll is new as a whole; the
      // margin only guards against a file that was merely out of sight.
      floor = std::max(startFloor_, isoTimestamp(lastPoll_ - std::chrono::seconds(kNewSessionMargin)));
    } else {
      const auto pruned = prunedFloors_.find(session.file);
      floor = pruned != prunedFloors_.end() ? pruned->second : startFloor_;
    }
  }
  std::uint64_t from = offset != offsets_.end() ? offset->second : 0;
  if (from > session.size) {
    // Rewritten shorter: read it afresh, with the newest turn reported as floor.
    from = 0;
    floor = lastTS_;
  }
  const auto tail = readTranscriptFrom(session.file, from);
  if (tail.size == 0) return;  // empty or unreadable now: read again at the next change
  const auto grouper = format_.makeGrouper();
  auto read = groupTurns(*grouper, tail, from, session.settled);
  offsets_[session.file] = read.resumeAt;
  prunedFloors_.erase(session.file);
  if (read.endPending) pendingEnds_.insert(session.file.native());
  else pendingEnds_.erase(session.file.native());
  for (auto& turn : read.turns) {
    if (floor && !(turn.ts > *floor)) continue;
    lastTS_ = std::max(lastTS_, turn.ts);
    out.push_back(std::move(turn));
  }
}

void SessionTurnReader::pruneProgress() {
  // Only sessions that are really gone are forgotten: a tree that cannot be
  // listed for a moment keeps its progress.
  const auto gone = [this](const auto& item) {
    std::error_code ec;
    return !seen_.contains(item.first.native()) && !fs::exists(item.first, ec) && !ec;
  };
  std::erase_if(offsets_, gone);
  std::erase_if(prunedFloors_, gone);
  std::erase_if(pendingEnds_, [this](const std::string& file) { return !seen_.contains(file); });
  if (offsets_.size() <= kMaxSessions) return;
  std::vector<std::pair<WallTime, fs::path>> byAge;
  for (const auto& [file, offset] : offsets_) {
    const auto seen = seen_.find(file.native());
    byAge.emplace_back(seen != seen_.end() ? seen->second.modified : WallTime::min(), file);
  }
  std::sort(byAge.begin(), byAge.end());
  // A session forgotten here that is written again is read from this time on.
  const auto now = isoTimestamp(clock_->now());
  for (std::size_t i = 0; i + kMaxSessions < byAge.size(); ++i) {
    offsets_.erase(byAge[i].second);
    prunedFloors_[byAge[i].second] = now;
  }
}

}  // namespace deskwave
