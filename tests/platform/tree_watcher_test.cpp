/*
 * Exercises an inotify watcher over a directory tree, a per-reader cursor over it, and a registry
 * that shares one watcher per root. The watcher's generation value must change after any write,
 * creation, rename or removal below the root, stay the same when nothing changed, and follow a
 * root that appears late, disappears or is replaced. Past a given watch limit the watcher stops
 * watching, logs once and reports a change on every call. Cursors turn the shared changes into
 * per-reader answers: the folders that hold changed files, or everything when folders came or
 * went.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/tree_watcher.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is closed and flushed at the end of the statement, before the
// watcher is asked. Append mode creates the file when it is missing.
void append(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

void setModified(const fs::path& file, std::int64_t seconds) {
  // Both the access and the modification time are set to the same second, which changes metadata
  // without touching content. The ASSERT only leaves this helper, not the calling test.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// One change below the root after another: each moves the generation on once
// seen, and asking again without a change does not.
TEST(InotifyTreeWatcher, EveryKindOfChangeBelowTheRootIsSeen) {
  TempHome home;
  const auto root = home.path() / "projects";
  fs::create_directories(root / "p");
  append(root / "p" / "s.jsonl", "{}\n");
  // Built after the folders exist, so the root and p are watched from the start.
  InotifyTreeWatcher watcher(root);
  ASSERT_TRUE(watcher.watching());

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"append to a transcript", [&] { append(root / "p" / "s.jsonl", "{\"a\":1}\n"); }},
      {"modification time set", [&] { setModified(root / "p" / "s.jsonl", 1000); }},
      {"new file", [&] { append(root / "p" / "t.jsonl", "{}\n"); }},
      {"rename", [&] { fs::rename(root / "p" / "t.jsonl", root / "p" / "u.jsonl"); }},
      {"delete", [&] { fs::remove(root / "p" / "u.jsonl"); }},
      // A file written into folders made just now, before the watcher saw them.
      {"new nested folders with a file",
       [&] { append((fs::create_directories(root / "q/a/b"), root / "q/a/b/f.jsonl"), "{}\n"); }},
      {"append in the new nested folder", [&] { append(root / "q/a/b/f.jsonl", "{}\n"); }},
      {"folder moved in from outside",
       [&] {
         // The nested x exists before the move, so the watcher sees no creation inside the tree
         // for it and must walk the moved-in folder to catch the later append in x.
         fs::create_directories(home.path() / "elsewhere/x");
         fs::rename(home.path() / "elsewhere", root / "moved");
       }},
      {"append in the moved-in folder", [&] { append(root / "moved/x/g.jsonl", "{}\n"); }},
      {"folder renamed within the tree", [&] { fs::rename(root / "moved", root / "renamed"); }},
      {"append in the renamed folder", [&] { append(root / "renamed/x/g.jsonl", "{}\n"); }},
      {"folder removed", [&] { fs::remove_all(root / "q"); }},
      {"a change in the root itself", [&] { append(root / "top.jsonl", "{}\n"); }},
  };
  auto before = watcher.generation();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // generation is read right after the change with no wait, so it must take in any pending
    // events itself. The second call must return the same value.
    const auto after = watcher.generation();
    EXPECT_NE(after, before);
    EXPECT_EQ(watcher.generation(), after) << "nothing changed since";
    before = after;
  }

  // Reading the tree is no change; a folder moved out of the tree is no longer followed.
  { std::ifstream(root / "p" / "s.jsonl").get(); }
  // The move itself changes the generation, so the baseline is taken after it. Reading a file,
  // writing in the moved-out folder, and writing outside the root must all leave the baseline as
  // it was.
  fs::rename(root / "renamed", home.path() / "out");
  before = watcher.generation();
  EXPECT_EQ(watcher.generation(), before);
  { std::ifstream(root / "p" / "s.jsonl").get(); }
  append(home.path() / "out/x/g.jsonl", "{}\n");
  append(home.path() / "unrelated.txt", "x");
  EXPECT_EQ(watcher.generation(), before);
}

TEST(InotifyTreeWatcher, ARootThatAppearsLaterOrComesBackIsWatched) {
  TempHome home;
  const auto root = home.path() / ".claude" / "projects";
  // The root does not exist yet; the watcher must notice when it is created without reacting to
  // other files or sibling folders on the way to it.
  InotifyTreeWatcher watcher(root);
  auto before = watcher.generation();
  append(home.path() / "unrelated.txt", "x");
  fs::create_directories(home.path() / ".claude" / "other");
  EXPECT_EQ(watcher.generation(), before) << "nothing on the way to the root";

  fs::create_directories(root / "p");
  auto after = watcher.generation();
  EXPECT_NE(after, before) << "the root appeared";
  append(root / "p" / "s.jsonl", "{}\n");
  EXPECT_NE(watcher.generation(), after) << "a file in a folder of the new root";

  before = watcher.generation();
  // Removing the parent takes the root with it, and the root made again afterwards must be watched
  // again, files included.
  fs::remove_all(home.path() / ".claude");
  after = watcher.generation();
  EXPECT_NE(after, before) << "the root removed with its parent";
  fs::create_directories(root / "p");
  append(root / "p" / "s.jsonl", "{}\n");
  before = watcher.generation();
  EXPECT_NE(before, after) << "the root is back";
  append(root / "p" / "s.jsonl", "{}\n");
  EXPECT_NE(watcher.generation(), before) << "and watched again";

  // Moved away and replaced: the new folder is the one watched.
  fs::rename(root, home.path() / "old-projects");
  // The old root still exists elsewhere, but changes there must no longer count; only the new
  // folder at the root path does.
  fs::create_directories(root);
  before = watcher.generation();
  append(home.path() / "old-projects" / "p" / "s.jsonl", "{}\n");
  EXPECT_EQ(watcher.generation(), before) << "the folder moved away is not followed";
  append(root / "new.jsonl", "{}\n");
  EXPECT_NE(watcher.generation(), before);
}

TEST(InotifyTreeWatcher, PastTheWatchLimitEveryCallIsAChangeSaidOnce) {
  TempHome home;
  const auto root = home.path() / "sessions";
  fs::create_directories(root / "2026/01/01");
  std::vector<std::string> logged;
  // A limit of 3 watches is too few for the root plus its three nested folders, so the watcher
  // starts in fallback: it is not watching, each call gives a new generation, and the limit is
  // logged once.
  InotifyTreeWatcher watcher(
      root, [&](const std::string& line) { logged.push_back(line); }, 3);
  EXPECT_FALSE(watcher.watching());
  const auto first = watcher.generation();
  const auto second = watcher.generation();
  EXPECT_NE(first, second);
  EXPECT_NE(watcher.generation(), second);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("limit of inotify watches"));

  // A tree that reaches the limit while watched falls back the same way.
  std::vector<std::string> later;
  fs::create_directories(home.path() / "small");
  // Starting with one folder under a limit of 64, 80 new subfolders push the count to 81, so the
  // next generation call falls back and logs once.
  InotifyTreeWatcher growing(
      home.path() / "small", [&](const std::string& line) { later.push_back(line); }, 64);
  ASSERT_TRUE(growing.watching());
  for (int i = 0; i < 80; ++i) fs::create_directories(home.path() / "small" / std::to_string(i));
  const auto g = growing.generation();
  EXPECT_FALSE(growing.watching());
  EXPECT_NE(growing.generation(), g);
  EXPECT_EQ(later.size(), 1u);
}

// A file changed in a folder names that folder only, for each reader once;
// folders that come or go and lost events name everything.
TEST(InotifyTreeWatcher, ChangesAreToldByFolderAndFolderMovesAsEverything) {
  using Kind = FolderChanges::Kind;
  TempHome home;
  const auto root = home.path() / "projects";
  for (const char* folder : {"a", "b", "c/deep"}) fs::create_directories(root / folder);
  append(root / "a" / "s.jsonl", "{}\n");
  const auto tree = std::make_shared<InotifyTreeWatcher>(root);
  // none has no watcher and therefore always reports everything. Two readers sharing the tree each
  // get everything on their first look.
  TreeChangeCursor cursor(tree), other(tree), none;
  EXPECT_EQ(cursor.changes().kind, Kind::everything) << "first look";
  EXPECT_EQ(other.changes().kind, Kind::everything);
  EXPECT_EQ(none.changes().kind, Kind::everything) << "without a watcher: always everything";
  EXPECT_EQ(none.changes().kind, Kind::everything);

  struct Step {
    const char* name;
    std::function<void()> change;
    Kind kind;
    std::vector<fs::path> folders;
  };
  // A file change names the folder that holds it, the root included. A folder made, removed or
  // renamed, or a replaced root, reports everything. A file created in a new folder right after is
  // reported by its folder, so that folder is watched by then.
  const std::vector<Step> steps = {
      {"nothing", [] {}, Kind::none, {}},
      {"append", [&] { append(root / "a" / "s.jsonl", "{}\n"); }, Kind::folders, {root / "a"}},
      {"new files in two folders",
       [&] {
         append(root / "b" / "t.jsonl", "{}\n");
         append(root / "c" / "deep" / "u.jsonl", "{}\n");
       },
       Kind::folders,
       {root / "b", root / "c" / "deep"}},
      {"file removed", [&] { fs::remove(root / "b" / "t.jsonl"); }, Kind::folders, {root / "b"}},
      {"file in the root", [&] { append(root / "top.txt", "x"); }, Kind::folders, {root}},
      {"folder made", [&] { fs::create_directories(root / "d"); }, Kind::everything, {}},
      {"after it, a file in it", [&] { append(root / "d" / "v.jsonl", "{}\n"); }, Kind::folders, {root / "d"}},
      {"folder removed", [&] { fs::remove_all(root / "c"); }, Kind::everything, {}},
      {"folder renamed", [&] { fs::rename(root / "d", root / "e"); }, Kind::everything, {}},
      {"root replaced",
       [&] {
         fs::rename(root, home.path() / "old");
         fs::create_directories(root / "a");
       },
       Kind::everything,
       {}},
      {"a file in the new root's folder", [&] { append(root / "a" / "w.jsonl", "{}\n"); }, Kind::folders, {root / "a"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto changes = cursor.changes();
    EXPECT_EQ(changes.kind, step.kind);
    EXPECT_THAT(changes.folders, ::testing::UnorderedElementsAreArray(step.folders));
    EXPECT_EQ(cursor.changes().kind, Kind::none) << "told once";
  }
  // other did not read during the steps, so its backlog includes folder moves and reduces to
  // everything. After that, one append gives just that file's folder.
  EXPECT_EQ(other.changes().kind, Kind::everything) << "the other reader missed folder moves meanwhile";
  append(root / "a" / "w.jsonl", "{}\n");
  EXPECT_EQ(other.changes().folders, std::vector<fs::path>{root / "a"});
}

// Past the watch limit every call is a change of everything.
TEST(InotifyTreeWatcher, PastTheWatchLimitEveryCallChangesEverything) {
  TempHome home;
  const auto root = home.path() / "projects";
  for (int i = 0; i < 4; ++i) fs::create_directories(root / std::to_string(i));
  // A limit of 2 is too few for the root and its four folders, so each call must report
  // everything.
  const auto tree = std::make_shared<InotifyTreeWatcher>(root, nullptr, 2);
  ASSERT_FALSE(tree->watching());
  TreeChangeCursor cursor(tree);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cursor.changes().kind, FolderChanges::Kind::everything);
}

// Several readers share one watcher: each sees each change once.
TEST(TreeChangeCursor, EachReaderSeesEachChangeOnce) {
  TempHome home;
  const auto root = home.path() / "projects";
  fs::create_directories(root);
  TreeWatchers trees;
  const auto tree = trees.watch(root);
  // The trailing separator still maps to the same shared watcher, so paths are normalised before
  // lookup.
  EXPECT_EQ(trees.watch(root / ""), tree) << "one watcher per tree";
  TreeChangeCursor a(tree), b(tree), none;
  EXPECT_TRUE(a.changed()) << "first look";
  EXPECT_TRUE(b.changed());
  EXPECT_FALSE(a.changed());
  append(root / "s.jsonl", "{}\n");
  EXPECT_TRUE(a.changed());
  EXPECT_FALSE(a.changed());
  EXPECT_TRUE(b.changed());
  EXPECT_FALSE(b.changed());
  // After forget, the next call counts as a first look again and reports a change.
  a.forget();
  EXPECT_TRUE(a.changed());
  EXPECT_TRUE(none.changed()) << "without a watcher: always";
  EXPECT_TRUE(none.changed());
}

}  // namespace
}  // namespace deskwave::testing
