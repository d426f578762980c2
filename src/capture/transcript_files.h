#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "capture/claude_transcript.h"
#include "platform/runtime/clock.h"

namespace deskwave {

// The bytes at the end of a transcript file, as read for one poll.
struct TranscriptTail {
  std::string bytes;
  bool startsMidFile = false;  // reading began after the file's first byte (after `from`)
  std::uint64_t start = 0;     // the file offset of the first byte
  std::uint64_t size = 0;      // the file's size when it was read
};

// Reads at most the last `maxBytes` bytes of `file`; empty when it is not a
// regular file or cannot be read. Never throws.
TranscriptTail readTranscriptTail(const std::filesystem::path& file,
                                  std::uint64_t maxBytes = claude_transcript::kTailBytes);
// The same, from the start of a line at offset `from` on: at most the last
// `maxBytes` bytes after it. Empty when the file is shorter than `from`.
TranscriptTail readTranscriptFrom(const std::filesystem::path& file, std::uint64_t from,
                                  std::uint64_t maxBytes = claude_transcript::kTailBytes);

// True when the file name ends in ".jsonl", in any letter case.
bool hasJsonlExtension(const std::filesystem::path& file);

// What tells a changed transcript from an unchanged one between two polls: its
// path, content modification time (the distant past when unreadable) and size.
struct TranscriptStamp {
  std::filesystem::path file;
  WallTime modified;
  std::uintmax_t size = 0;

  bool operator==(const TranscriptStamp&) const = default;
};
TranscriptStamp stampOf(const std::filesystem::path& file);

// UTC with milliseconds, as "2026-01-01T09:30:00.000Z": the form in which
// Claude Code and Codex stamp their entries, so that text order is time order
// against them.
std::string isoTimestamp(WallTime t);

}  // namespace deskwave
