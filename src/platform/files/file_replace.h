#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace deskwave {

// Where writing to `file` really lands: the end of its chain of symbolic links
// (a relative link is taken from the link's own folder, the path not
// normalised, so that the system resolves ".." as it would), which need not exist;
// `file` itself when it is no link. nullopt when the chain loops or is longer
// than 40 links.
std::optional<std::filesystem::path> linkTarget(const std::filesystem::path& file);

// A file's permission bits; nullopt when it does not exist or cannot be read.
std::optional<std::filesystem::perms> filePermissions(const std::filesystem::path& file);

// True when `file` exists and is read-only: no write permission for this user,
// or no write bit set at all (which counts as read-only even for root).
bool isReadOnly(const std::filesystem::path& file);

enum class ReplaceStatus {
  replaced,
  readOnly,  // the file (or the end of its links) is read-only: left as it is
  failed,    // could not be written: left as it is; `error` says why
};

struct ReplaceResult {
  ReplaceStatus status = ReplaceStatus::failed;
  std::string error;              // the system's reason when `failed`
  std::filesystem::path written;  // the file that was (or was to be) written
};

// Gives `file` the content `bytes` so that it is at every moment either the
// old content or the whole new one, even when the disk fills up or the power
// goes: the bytes go to a temporary file beside the file, which is flushed to
// disk and then renamed over it, and the folder is flushed. A symbolic link
// stays: the file at the end of its links is written (and created when the link
// points to nothing yet; its folder must exist). The result has `permissions`
// when given, else those of the file replaced, else the usual ones for a new
// file. A read-only file is refused. On failure the temporary file is removed
// and the file is unchanged.
ReplaceResult replaceFileContents(const std::filesystem::path& file, std::string_view bytes,
                                  std::optional<std::filesystem::perms> permissions = std::nullopt);

}  // namespace deskwave
