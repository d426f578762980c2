#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace deskwave {

// An image loaded from a file, ready to be put on the clipboard.
class DesktopImage {
 public:
  virtual ~DesktopImage() = default;
};

// The desktop's clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  virtual std::optional<std::string> clipboardText() = 0;
  virtual void clearClipboard() = 0;
  virtual void setClipboardText(const std::string& text) = 0;
  virtual void setClipboardImage(const DesktopImage& image) = 0;
  // Absent when the file is missing or not an image.
  virtual std::shared_ptr<DesktopImage> loadImage(const std::filesystem::path& file) = 0;
};

}  // namespace deskwave
