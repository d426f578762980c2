#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace deskwave::relay {

// The phone's web app as the relay serves it: files below one folder, looked up
// by the part of the request path after "/app/". Only regular files of the known
// kinds (`contentTypeFor`) inside the folder are served: no "." or ".." segments,
// no dot-files or dot-folders, no symbolic link that leads out of the folder,
// whatever the percent-encoding. Files are read when asked for, so an edited app
// is served at once.
class AppFiles {
 public:
  static constexpr std::size_t kDefaultMaxFileBytes = 8 * 1024 * 1024;

  // An empty or missing `folder` serves nothing.
  explicit AppFiles(const std::filesystem::path& folder, std::size_t maxFileBytes = kDefaultMaxFileBytes);

  struct File {
    std::string contentType;
    std::string contents;
  };
  // The file for `relative` (still percent-encoded, without the query; empty or
  // ending in "/" means that folder's index.html); nullopt when there is none
  // that may be served. `problem` gets why, when it is worth a log line.
  std::optional<File> find(std::string_view relative, std::string* problem = nullptr) const;

  bool serving() const { return !root_.empty(); }
  const std::filesystem::path& folder() const { return root_; }

 private:
  std::filesystem::path root_;  // canonical
  std::size_t maxFileBytes_;
};

// The Content-Type for a file name's extension, or nullopt when the relay does
// not serve that kind.
std::optional<std::string> contentTypeFor(std::string_view fileName);

// Undoes %XX escapes; nullopt for a malformed escape or an escaped NUL.
std::optional<std::string> percentDecode(std::string_view text);

// The Content-Security-Policy of the app's pages: its own scripts, styles and
// images only (plus data: and blob: images), no inline script, connections to
// its own origin (WebSocket included: `host` is the request's Host header, used
// when it is a plain host[:port]).
std::string appContentSecurityPolicy(std::string_view host);

}  // namespace deskwave::relay
