/*
 * Watches a folder tree with inotify and turns its events into a growing generation number plus
 * the generation at which each folder last changed. Construction watches every existing ancestor
 * of the root, to notice the root appearing, moving or vanishing, and every non-hidden real folder
 * below it. generation() and changesSince() drain waiting events under the mutex and hand any
 * status line to the log after releasing it. Lost events, a root moved or removed, or a changed
 * ancestor rebuild all watches; running out of watches or a read error switches to fallback, where
 * each call is a new generation. TreeWatchers hands out one shared watcher per normalised root.
 */
#include "platform/files/tree_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files/file_info.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;

// What changes a reader of the tree: contents written, files and folders
// coming and going, modification times set.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What changes the path towards the root.
constexpr std::uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Compares the raw strings, so "/a/bc" is not below "/a/b": the character after the prefix must be
// '/'.
bool isBelow(const fs::path& path, const fs::path& folder) {
  const auto& p = path.native();
  const auto& f = folder.native();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace

// arm() runs under the lock but its message is logged after the lock is released, as in every
// public method, so log_ never runs while mutex_ is held.
InotifyTreeWatcher::InotifyTreeWatcher(fs::path root, Log log, std::size_t watchLimit)
    : root_(comparableFolder(root)), log_(std::move(log)), watchLimit_(watchLimit) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    line = arm();
  }
  if (!line.empty() && log_) log_(line);
}

InotifyTreeWatcher::~InotifyTreeWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool InotifyTreeWatcher::watching() const {
  std::lock_guard lock(mutex_);
  return !fallback_;
}

std::uint64_t InotifyTreeWatcher::generation() {
  std::string line;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mutex_);
    // In fallback every call is a new generation, so each cursor sees a change and rescans.
    if (fallback_) return ++generation_;
    line = drain();
    now = generation_;
  }
  if (!line.empty() && log_) log_(line);
  return now;
}

std::pair<std::uint64_t, FolderChanges> InotifyTreeWatcher::changesSince(std::uint64_t since) {
  std::string line;
  std::pair<std::uint64_t, FolderChanges> result;
  {
    std::lock_guard lock(mutex_);
    if (fallback_) {
      everythingAt_ = ++generation_;
    } else {
      line = drain();
    }
    auto& [now, changes] = result;
    now = generation_;
    // Equal: nothing changed. since 0, since ahead of now, or an everything-change after since
    // keep the default Kind::everything. Otherwise the folders stamped after since, e.g. since 5
    // with stamps {a:4, b:6} and now 7 gives [b]; if none is found everything stays.
    if (since == now) {
      changes.kind = FolderChanges::Kind::none;
    } else if (since != 0 && since < now && everythingAt_ <= since) {
      for (const auto& [folder, at] : folderChanged_)
        if (at > since) changes.folders.emplace_back(folder);
      if (!changes.folders.empty()) changes.kind = FolderChanges::Kind::folders;
    }
  }
  if (!line.empty() && log_) log_(line);
  return result;
}

// Gives up inotify for good: drops the descriptor, watches and folder stamps, and marks everything
// changed at a new generation so readers walk the whole tree.
std::string InotifyTreeWatcher::fallBack(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watches_.clear();
  fallback_ = true;
  everythingAt_ = ++generation_;
  folderChanged_.clear();
  return "watching " + root_.string() + " failed (" + why + "): its folders are read on every poll";
}

std::string InotifyTreeWatcher::arm() {
  // Non-blocking, so drain() gets EAGAIN once no event is waiting instead of blocking.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return fallBack(std::string("inotify: ") + std::strerror(errno));
  // Every existing parent up to the file-system root, for the name of the
  // next folder towards the root: a root created, removed or moved later, or
  // one of its parents, is noticed.
  for (fs::path child = root_; child.has_parent_path() && child.parent_path() != child; child = child.parent_path()) {
    const auto parent = child.parent_path();
    if (!isFolder(parent)) continue;
    const int wd = ::inotify_add_watch(fd_, parent.c_str(), kAncestorMask);
    if (wd < 0) {
      // Only ENOSPC ends watching; other failures leave that ancestor unwatched.
      if (errno == ENOSPC) return fallBack("the limit of inotify watches is reached");
      continue;
    }
    watches_[wd] = Watch{parent, true, child.filename().string()};
  }
  // A missing root leaves only ancestor watches, whose event for its name later triggers a
  // rebuild.
  if (!isFolder(root_)) return {};
  return addTree(root_);
}

// Closing the descriptor drops every watch and any queued event before arming again.
std::string InotifyTreeWatcher::rebuild() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watches_.clear();
  return arm();
}

std::string InotifyTreeWatcher::addTree(const fs::path& folder) {
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const auto next = std::move(pending.back());
    pending.pop_back();
    // The root may be a link to the folder that holds the tree; below it only
    // real folders are followed.
    const auto mask = kTreeMask | (next == root_ ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    // The count includes ancestor watches; reaching watchLimit_ is treated like the kernel's
    // ENOSPC.
    if (watches_.size() >= watchLimit_) return fallBack("the limit of inotify watches is reached");
    const int wd = ::inotify_add_watch(fd_, next.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOSPC) return fallBack("the limit of inotify watches is reached");
      continue;  // gone again, or not readable: nothing to list there either
    }
    // inotify gives an already watched folder its existing descriptor; a tree watch takes the new
    // path, e.g. after the folder was moved, and its subfolders are not listed again.
    if (const auto known = watches_.find(wd); known != watches_.end()) {
      if (!known->second.ancestor) known->second.folder = next;
      continue;  // already watched with everything below it
    }
    watches_[wd] = Watch{next, false, {}};
    std::error_code ec;
    fs::directory_iterator it(next, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (isHidden(it->path())) continue;
      std::error_code typeError;
      // symlink_status makes links to folders count as files, so the walk never leaves the tree
      // through a link or loops.
      if (it->symlink_status(typeError).type() == fs::file_type::directory) pending.push_back(it->path());
    }
  }
  return {};
}

void InotifyTreeWatcher::forgetBelow(const fs::path& folder) {
  std::erase_if(watches_, [&](const auto& item) {
    if (item.second.ancestor || !isBelow(item.second.folder, folder)) return false;
    ::inotify_rm_watch(fd_, item.first);
    return true;
  });
}

std::string InotifyTreeWatcher::drain() {
  // Aligned so that casting the buffer to inotify_event is valid.
  alignas(inotify_event) char buffer[16384];
  bool changed = false;
  bool rearm = false;
  bool everything = false;  // more than the contents of single folders changed
  std::vector<std::string> folders;
  std::string line;
  while (!rearm) {
    const auto got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fallBack(std::string("reading inotify: ") + std::strerror(errno));
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got && !rearm;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is the fixed header plus len bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        rearm = changed = everything = true;  // events were lost: start afresh, the whole tree counts as changed
        break;
      }
      const auto watch = watches_.find(event->wd);
      if (watch == watches_.end()) continue;  // a folder forgotten meanwhile
      const std::string name = event->len ? std::string(event->name) : std::string();
      if (watch->second.ancestor) {
        // An ancestor matters only when it goes away itself or the next name towards the root is
        // touched, e.g. "tree" created or deleted in /home/u; other entries there are ignored.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || name == watch->second.next) rearm = true;
        continue;
      }
      changed = true;
      const auto folder = watch->second.folder;
      // The kernel dropped this watch, e.g. because the folder was deleted, so the entry goes too.
      if (event->mask & IN_IGNORED) {
        watches_.erase(watch);
        everything = true;
        if (folder == root_) rearm = true;
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        everything = true;
        if (folder == root_) rearm = true;
        continue;
      }
      constexpr std::uint32_t kComesOrGoes = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
      // File events, attribute changes and events without a name stamp only the folder they
      // happened in.
      if (name.empty() || !(event->mask & IN_ISDIR) || !(event->mask & kComesOrGoes)) {
        folders.push_back(folder.native());
        continue;
      }
      everything = true;  // a folder came or went: the folders below it changed too
      const auto child = folder / name;
      // A folder moved out loses the watches below it, one created or moved in gets them added,
      // and a rename within the tree brings both events.
      if (event->mask & IN_MOVED_FROM) forgetBelow(child);
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && !isHidden(child)) {
        line = addTree(child);
        // addTree may have switched to fallback, which already reset everything, so the remaining
        // events are dropped.
        if (fallback_) return line;
      }
    }
  }
  if (rearm) {
    // Only a change on the way to a root that is still missing leaves the
    // tree as it was: empty.
    const auto holdsTree = [this] {
      return std::any_of(watches_.begin(), watches_.end(), [](const auto& item) { return !item.second.ancestor; });
    };
    // Checked before and after the rebuild: if a tree was watched either time everything changed;
    // only a root missing both times leaves the generation as it was.
    if (holdsTree()) changed = everything = true;
    line = rebuild();
    if (holdsTree()) changed = everything = true;
    if (fallback_) return line;
  }
  if (!changed) return line;
  ++generation_;
  if (everything) {
    everythingAt_ = generation_;
    folderChanged_.clear();
  } else {
    // Each folder keeps the latest generation it changed at; an everything-change clears the map
    // because everythingAt_ covers them all.
    for (auto& folder : folders) folderChanged_[std::move(folder)] = generation_;
  }
  return line;
}

std::shared_ptr<TreeChanges> TreeWatchers::watch(const fs::path& root) {
  const auto key = comparableFolder(root);
  {
    std::lock_guard lock(mutex_);
    if (const auto found = trees_.find(key); found != trees_.end()) return found->second;
  }
  // Set up outside the lock: it lists the tree.
  auto made = std::make_shared<InotifyTreeWatcher>(key, log_);
  std::lock_guard lock(mutex_);
  // Two callers racing on a new root may each build a watcher; try_emplace keeps the first, the
  // other is destroyed, and both get the stored one.
  return trees_.try_emplace(key, std::move(made)).first->second;
}

}  // namespace deskwave
