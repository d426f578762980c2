#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/claude_transcript.h"
#include "platform/files/tree_changes.h"
#include "platform/runtime/clock.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// Groups the entries of one session file into turns, one entry at a time. A
// grouper that is idle carries nothing from one entry to the next, so reading
// may stop after such an entry and later resume after it with a new grouper.
class SessionTurnGrouper {
 public:
  virtual ~SessionTurnGrouper() = default;
  // Ends a pending turn when `entry` shows that it is complete, as add(entry)
  // does first: called before add to see whether the grouper is idle between
  // the two entries.
  virtual void closeBefore(const claude_transcript::Json& entry) { (void)entry; }
  virtual void add(const claude_transcript::Json& entry) = 0;
  // True when nothing is being collected: the state of a new grouper.
  virtual bool idle() const = 0;
  // The last entry ended a turn that a following entry could still extend.
  virtual bool endPending() const { return false; }
  // Ends a pending turn now.
  virtual void finishPending() {}
  // The turns formed since the last call.
  virtual std::vector<claude_transcript::Turn> take() = 0;
};

// How one tool keeps its conversations: where its session files are, how
// their entries form turns, and where the reading progress is stored.
struct SessionFormat {
  // Settings key of the progress (a small JSON map).
  std::string sessionsKey;
  // Settings key of the newest turn reported, kept for older versions of the
  // program; empty when the tool has none.
  std::string lastTSKey;
  // Calls `visit` with every session file.
  std::function<void(const std::function<void(const std::filesystem::path&)>& visit)> forEachSession;
  // Optional: calls `visit` with the session files that forEachSession visits
  // directly in `folder` (a folder of the tree, as its watcher names it) and
  // returns that folder as forEachSession spells it; nullopt when it holds
  // none of them. Without it every change in the tree walks all of it.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& folder,
                                                     const std::function<void(const std::filesystem::path&)>& visit)>
      forEachSessionIn;
  std::function<std::unique_ptr<SessionTurnGrouper>()> makeGrouper;
  // Optional: whether a session file holds a conversation held at the desk
  // (false, say, for a subagent's own file); nullopt while that cannot be told
  // yet. Asked once per file, when it is about to be read for the first time.
  std::function<std::optional<bool>(const std::filesystem::path&)> isDeskSession;
};

// Reads a tool's session files turn by turn, from where it stopped in each.
// Every poll reads each session file that changed since the last poll from
// its progress on and returns the new turns (sessions in the order they were
// last written, turns in the file's order).
//
// Progress is kept per session file as the byte offset after the last whole
// turn read, so that several sessions at once, and stamps that do not grow
// from line to line, neither repeat nor lose a turn, and a restart goes on
// where it stopped. A session without progress (written while the program was
// not running, or present on the very first start) is read once with a floor:
// only its turns stamped after the time of the last poll are new; on the very
// first start the current time (or, with a legacy key, the newest turn of the
// history), after an upgrade the newest turn reported before. A session file
// that appears while running is new as a whole.
//
// With `changes` (the session files' tree), a poll while the tree has not
// changed since the last one (or, for the first poll, since start()) touches
// no file: it has nothing new to read,
// unless a session's turn waits to be ended or a file could not be told apart
// yet, which are read as before. When the tree tells which folders changed
// and the format can list one folder, only those folders are listed (and the
// sessions whose turn waits to be ended looked at); the others keep what the
// last poll saw of them.
//
// Safe to call from any thread; calls never overlap.
class SessionTurnReader {
 public:
  // Progress is kept for at most this many sessions, the most recently written.
  static constexpr std::size_t kMaxSessions = 64;
  // A session file that appears between two polls is new: its turns stamped up
  // to this many seconds before the previous poll still count as new.
  static constexpr int kNewSessionMargin = 60;

  SessionTurnReader(SessionFormat format, std::shared_ptr<SettingsStore> settings, std::shared_ptr<Clock> clock,
                    std::shared_ptr<TreeChanges> changes = nullptr);

  // Settles the starting point: loads the progress and notes every session
  // file as it is now.
  void start();
  // The turns written since the last poll.
  std::vector<claude_transcript::Turn> poll();

 private:
  struct SessionToRead {
    std::filesystem::path file;
    WallTime modified;
    std::uintmax_t size = 0;
    bool settled = false;  // unchanged since a read that left the end of a turn pending: it ends now
    bool isNew = false;    // not seen by the last poll
  };
  void readSession(const SessionToRead& session, std::vector<claude_transcript::Turn>& out);
  // Notes a session file listed by a poll, adding it to `toRead` when it is to be read.
  void note(const std::filesystem::path& file, std::vector<SessionToRead>& toRead);
  // Lists only `folders`, and the sessions whose turn waits to be ended.
  void listFolders(const std::vector<std::filesystem::path>& folders, std::vector<SessionToRead>& toRead,
                   bool& someGone);
  // The most recently written desk session, if any.
  std::optional<std::filesystem::path> newestSession();
  // How many of the newest session files newestSession() holds while walking.
  static constexpr std::size_t kNewestCandidates = 16;
  void loadProgress();
  void saveProgress();
  void pruneProgress();

  SessionFormat format_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<Clock> clock_;
  TreeChangeCursor changes_;  // asked before the lock is taken

  std::mutex mutex_;                                        // everything below
  std::string lastTS_;                                      // the newest stamp reported, for the legacy key
  std::string polledAt_;                                    // every change before this time has been read
  std::map<std::filesystem::path, std::uint64_t> offsets_;  // session → bytes read through whole turns
  // Sessions whose progress was dropped to keep the map small: turns stamped
  // after this floor are new. Other sessions without progress that were there
  // at the start are new from startFloor_ on.
  std::map<std::filesystem::path, std::string> prunedFloors_;
  // Every session file's stamp at the last poll, by path, and whether it
  // holds a desk conversation (asked of the format once).
  enum class Desk : std::uint8_t { unknown, yes, no };
  struct Seen {
    WallTime modified;
    std::uintmax_t size = 0;
    std::uint64_t generation = 0;  // the poll that saw it; 0: not read yet
    Desk desk = Desk::unknown;
  };
  std::unordered_map<std::string, Seen> seen_;
  // Sessions whose last read ended a turn that could still go on: read again
  // at the next poll even when unchanged, to end it.
  std::unordered_set<std::string> pendingEnds_;
  bool undecided_ = false;        // a file could not be told to be a desk session or not: walk again
  bool readAtFirstPoll_ = false;  // start() found sessions with something new to read
  std::uint64_t generation_ = 1;
  WallTime lastPoll_{};
  std::string startFloor_;  // sessions without progress at the start are new from here on
};

}  // namespace deskwave
