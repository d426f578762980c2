#pragma once

#include "platform/desktop/accessibility.h"
#include "platform/desktop/applications.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/input.h"

namespace deskwave {

// Everything the program needs of the desktop to drive and read other
// applications, one interface per capability. A component that needs only
// some of them takes only those.
class Desktop : public Accessibility, public Input, public Clipboard, public Applications {};

// The desktop of a machine without one (headless): nothing is trusted, nothing
// runs, and the clipboard holds nothing.
class NullDesktop final : public Desktop {
 public:
  bool isTrusted() override { return false; }
  void promptForTrust() override {}
  UiElement applicationElement(std::int32_t) override { return nullptr; }
  std::optional<Role> role(const UiElement&) override { return std::nullopt; }
  std::optional<std::string> text(const UiElement&, TextAttribute) override { return std::nullopt; }
  std::vector<UiElement> related(const UiElement&, Relation) override { return {}; }
  std::optional<ScreenPoint> position(const UiElement&) override { return std::nullopt; }
  std::optional<ScreenSize> size(const UiElement&) override { return std::nullopt; }
  std::optional<bool> isValueSettable(const UiElement&) override { return std::nullopt; }
  void focus(const UiElement&) override {}
  void exposeTree(const UiElement&) override {}
  void press(const UiElement&) override {}
  bool sameElement(const UiElement& a, const UiElement& b) override { return a == b; }
  void postKey(Key, bool, bool = false) override {}
  void clickAt(ScreenPoint) override {}
  std::optional<std::string> clipboardText() override { return std::nullopt; }
  void clearClipboard() override {}
  void setClipboardText(const std::string&) override {}
  void setClipboardImage(const DesktopImage&) override {}
  std::shared_ptr<DesktopImage> loadImage(const std::filesystem::path&) override { return nullptr; }
  std::vector<RunningApplication> runningApplications() override { return {}; }
  void activate(const RunningApplication&) override {}
};

}  // namespace deskwave
