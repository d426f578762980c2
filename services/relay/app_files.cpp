/*
 * Serves the phone web app's files from disk. find percent-decodes a request path, refuses
 * unservable segments and unknown extensions, and resolves the path with canonical so symbolic
 * links are followed. It then checks that the result still lies inside the canonical root and is a
 * regular file within the size cap, and reads it whole. Free helpers decode %XX escapes, map
 * extensions to Content-Type values and build the Content-Security-Policy for the app's pages.
 */
#include "app_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <utility>

namespace deskwave::relay {
namespace fs = std::filesystem;

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every segment of `path` ('/'-separated) may be served: not empty,
// not starting with a dot (".", ".." and dot-files alike), no control
// characters or backslashes.
bool servableSegments(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    // "a//b" gives an empty middle segment and a trailing "/" gives an empty last one; both are
    // refused below.
    const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment.front() == '.') return false;
    for (const char c : segment)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after '%', so "%4" and a trailing "%" are malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // An escape may decode to any byte. "%2F" becomes '/' and "%2e" becomes '.', which is why find
    // checks segments after decoding.
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::optional<std::string> contentTypeFor(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The extension starts at the last dot and is compared case-sensitively, so "app.JS" and
  // "README" get no type.
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto extension = fileName.substr(dot);
  for (const auto& [suffix, type] : kTypes)
    if (extension == suffix) return std::string(type);
  return std::nullopt;
}

std::string appContentSecurityPolicy(std::string_view host) {
  // The Host value is used only when it has 1 to 255 characters, all letters, digits, '.', '-',
  // ':' or brackets. Otherwise connect-src stays 'self' alone, so nothing in the header can add or
  // end a directive.
  bool plainHost = !host.empty() && host.size() <= 255;
  for (const char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      plainHost = false;
  std::string connect = "connect-src 'self'";
  if (plainHost) connect += " ws://" + std::string(host) + " wss://" + std::string(host);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " + connect +
         "; worker-src 'self'; manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

AppFiles::AppFiles(const fs::path& folder, std::size_t maxFileBytes) : maxFileBytes_(maxFileBytes) {
  // root_ stays empty, and nothing is served, when folder is empty, cannot be resolved or is not a
  // directory.
  if (folder.empty()) return;
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (!ec && fs::is_directory(canonical, ec)) root_ = std::move(canonical);
}

std::optional<AppFiles::File> AppFiles::find(std::string_view relative, std::string* problem) const {
  if (root_.empty()) return std::nullopt;
  auto decoded = percentDecode(relative);
  if (!decoded) return std::nullopt;
  // "" becomes "index.html" and "docs/" becomes "docs/index.html".
  if (decoded->empty() || decoded->back() == '/') *decoded += "index.html";
  if (!servableSegments(*decoded)) return std::nullopt;
  auto type = contentTypeFor(*decoded);
  if (!type) return std::nullopt;

  // Symbolic links are followed, but where they lead must still be a servable
  // path inside the folder.
  std::error_code ec;
  const auto real = fs::canonical(root_ / *decoded, ec);
  if (ec) return std::nullopt;
  // This is the resolved file's path relative to the root. A link leading out of the folder gives
  // "../…" and is refused. A link to a dot-file inside the folder fails servableSegments.
  const auto inside = real.lexically_relative(root_).generic_string();
  if (inside.empty() || inside.starts_with("..") || !servableSegments(inside)) return std::nullopt;
  // is_regular_file also returns false when it fails, so the error code needs no separate check.
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  const auto size = fs::file_size(real, ec);
  if (ec) return std::nullopt;
  if (size > maxFileBytes_) {
    if (problem) *problem = "app file " + inside + " is larger than " + std::to_string(maxFileBytes_) + " bytes";
    return std::nullopt;
  }

  std::ifstream in(real, std::ios::binary);
  if (!in) {
    if (problem) *problem = "app file " + inside + " cannot be read";
    return std::nullopt;
  }
  // One byte past the cap, or past the measured size, is requested. Growth between file_size and
  // the read then shows as an extra byte; for example, a file measured at 100 bytes is read into
  // 101. min keeps the buffer at cap + 1 or less.
  std::string contents(std::min<std::uintmax_t>(size, maxFileBytes_) + 1, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(in.gcount()));
  if (contents.size() > maxFileBytes_) {  // grew since its size was taken
    if (problem) *problem = "app file " + inside + " is larger than " + std::to_string(maxFileBytes_) + " bytes";
    return std::nullopt;
  }
  return File{std::move(*type), std::move(contents)};
}

}  // namespace deskwave::relay
