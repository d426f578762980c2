#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inject/composer_search.h"
#include "platform/desktop/desktop.h"
#include "platform/log/debug_log.h"

namespace deskwave {

// Finds and works controls in another application's windows: the chat
// composer, its send button, option buttons and fields found by placeholder.
// Remembers the composer the last search found (none when it found none), which
// the reads and presses that follow use. Main thread only; the searches
// themselves (composer_search.h) may run anywhere.
class AccessibilityActions {
 public:
  AccessibilityActions(std::shared_ptr<Desktop> desktop, std::shared_ptr<DebugLog> log);

  // Searches for the chat composer of `pid` (findComposer) and uses what it found.
  ComposerSearch focusComposer(std::int32_t pid);
  // Remembers the composer `search` found, forgetting the one before even when
  // it found none, focuses it and clicks its centre when it has a visible size.
  void useComposer(const ComposerSearch& search);
  // The remembered composer's text; empty without a composer.
  std::string composerText();
  // Presses the send button of the remembered composer (findSendButton), if
  // there is one in its window.
  void pressSendButton();
  // Presses the first button whose label contains `text` (any letter case).
  void pressButton(std::int32_t pid, const std::string& text);
  // Focuses and clicks the first text field whose placeholder contains `text`.
  void focusFieldWithPlaceholder(std::int32_t pid, const std::string& text);

  const UiElement& composer() const { return composer_; }
  const UiElement& composerWindow() const { return composerWindow_; }

 private:
  Role role(const UiElement& element);

  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<DebugLog> log_;
  UiElement composer_;
  UiElement composerWindow_;
};

}  // namespace deskwave
