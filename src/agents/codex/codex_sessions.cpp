/*
 * Finds and reads Codex rollout files on disk. forEachCodexRollout walks the sessions root through
 * visible folders, down to kMaxDepth levels, and visits files named rollout-*.jsonl.
 * readCodexSessionMeta reads just the first line, in chunks, to learn a file's session.
 * newestCodexSession combines the two: it ranks rollouts by modification time and returns the
 * first desk session, optionally one held in a given folder.
 */
#include "agents/codex/codex_rollout.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "capture/claude_transcript.h"
#include "capture/transcript_files.h"
#include "platform/files/file_info.h"

namespace deskwave {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 4;

bool isRolloutName(const fs::path& file) {
  return file.filename().string().starts_with("rollout-") && hasJsonlExtension(file);
}

// Depth is 1 at the root, so YYYY, MM and DD folders sit at 2, 3 and 4. A folder at depth 4 lists
// its files but is not descended further. A folder that cannot be listed is skipped.
void visitFolder(const fs::path& folder, int depth, const std::function<void(const fs::path&)>& visit) {
  const auto entries = listVisibleEntries(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.isDirectory) {
      // The depth bound also keeps a link back up the tree from looping.
      if (depth < kMaxDepth) visitFolder(entry.path, depth + 1, visit);
    } else if (isRolloutName(entry.path)) {
      visit(entry.path);
    }
  }
}

}  // namespace

fs::path codexSessionsRoot(const fs::path& home) { return home / ".codex" / "sessions"; }

void forEachCodexRollout(const fs::path& sessionsRoot, const std::function<void(const fs::path&)>& visit) {
  visitFolder(sessionsRoot, 1, visit);
}

std::optional<codex_rollout::SessionMeta> readCodexSessionMeta(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;  // a named pipe would block
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  char buffer[16384];
  // The cap is checked before each 16 KiB read, so a line can exceed it by up to one chunk before
  // the loop stops.
  while (line.size() < kSessionMetaMaxBytes) {
    in.read(buffer, sizeof buffer);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::string_view chunk(buffer, got);
    // Only the text up to the first line break is kept; anything after it in the chunk is ignored.
    if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf));
      const auto entry = claude_transcript::parseEntry(line);
      if (!entry) return codex_rollout::SessionMeta{};  // whole, but not an entry: nothing to tell
      // A whole first line that is an entry but not session_meta also gives an empty SessionMeta.
      return codex_rollout::sessionMetaOf(*entry).value_or(codex_rollout::SessionMeta{});
    }
    line.append(chunk);
  }
  // No line break yet: still being written, unless it is past any sensible size.
  if (line.size() >= kSessionMetaMaxBytes) return codex_rollout::SessionMeta{};
  return std::nullopt;
}

std::optional<CodexSessionFile> newestCodexSession(const fs::path& sessionsRoot, const std::optional<fs::path>& cwd) {
  std::vector<std::pair<WallTime, fs::path>> files;
  forEachCodexRollout(sessionsRoot, [&](const fs::path& file) {
    // Files whose time cannot be read get the minimum time, so they sort last.
    files.emplace_back(modificationTime(file).value_or(WallTime::min()), file);
  });
  // Newest first. std::sort is not stable, so files with equal times come in no fixed order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto wanted = cwd ? std::optional<fs::path>(comparableFolder(*cwd)) : std::nullopt;
  for (auto& [modified, file] : files) {
    auto meta = readCodexSessionMeta(file);
    // Files with an unfinished or unreadable first line are skipped, as are subagents' files; the
    // next newest file is tried.
    if (!meta || meta->subagent) continue;
    // Both sides go through comparableFolder, so a rollout with an empty cwd matches only a folder
    // that compares equal to empty.
    if (wanted && comparableFolder(meta->cwd) != *wanted) continue;
    return CodexSessionFile{std::move(file), modified, std::move(*meta)};
  }
  return std::nullopt;
}

std::optional<WallTime> codexSessionLastWritten(const fs::path& home, const fs::path& cwd) {
  const auto newest = newestCodexSession(codexSessionsRoot(home), cwd);
  return newest ? std::optional<WallTime>(newest->modified) : std::nullopt;
}

}  // namespace deskwave
