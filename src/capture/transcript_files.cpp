#include "capture/transcript_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "platform/files/file_info.h"

namespace deskwave {

namespace fs = std::filesystem;

bool hasJsonlExtension(const fs::path& file) {
  // ASCII folding suffices: no other character lower-cases to these letters.
  const auto ext = file.extension().string();
  static constexpr std::string_view kJsonl = ".jsonl";
  return ext.size() == kJsonl.size() && std::equal(ext.begin(), ext.end(), kJsonl.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

TranscriptTail readTranscriptFrom(const fs::path& file, std::uint64_t from, std::uint64_t maxBytes) {
  TranscriptTail tail;
  // Only regular files: opening a named pipe would block the poll for good.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return tail;
  std::ifstream in(file, std::ios::binary);
  if (!in) return tail;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (!in || end < 0) return {};
  const auto size = static_cast<std::uint64_t>(end);
  if (size < from) return {};
  const auto offset = from + claude_transcript::tailOffset(size - from, maxBytes);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};
  // Only the bytes present when the file was opened: a line appended meanwhile
  // is read whole at the next change.
  tail.bytes.resize(static_cast<std::size_t>(size - offset));
  in.read(tail.bytes.data(), static_cast<std::streamsize>(tail.bytes.size()));
  tail.bytes.resize(static_cast<std::size_t>(in.gcount()));
  tail.startsMidFile = offset > from;
  tail.start = offset;
  tail.size = size;
  return tail;
}

TranscriptTail readTranscriptTail(const fs::path& file, std::uint64_t maxBytes) {
  return readTranscriptFrom(file, 0, maxBytes);
}

TranscriptStamp stampOf(const fs::path& file) {
  // A file whose status cannot be read counts as the oldest and empty.
  const auto status = fileStatus(file).value_or(FileStatus{WallTime::min(), 0});
  return TranscriptStamp{file, status.modified, status.size};
}

std::string isoTimestamp(WallTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buffer;
}

}  // namespace deskwave
