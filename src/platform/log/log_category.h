#pragma once

#include <string_view>

namespace deskwave {

// The component a log line comes from. A category with a tag starts each of
// its lines with "TAG: "; the bridge's and the reply watcher's own lines carry
// no tag.
enum class LogCategory {
  bridge,         // the controller: prompts in, replies out, keep-awake, account
  watcher,        // the reply watcher's polls and results
  paste,          // "PASTE": typing prompts into windows
  question,       // "QUESTION": answering on-screen questions
  claudeMonitor,  // "ClaudeMonitor": Claude's conversation mirror
  codexMonitor,   // "CodexMonitor": Codex's conversation mirror
  terminal,       // "TERMINAL": prompts typed into terminal agents
  relay,          // "RELAY": the relay link
  push,           // "APNs": push notifications
  webPush,        // "WebPush": push notifications to browsers
  secrets,        // "Secrets": the keyring or its file stand-in
  dnssd,          // "DNS-SD": advertising the local link
  desktop,        // "Desktop" and "Accessibility": the desktop backend
  keepAwake,      // "Keep-awake": idle-sleep inhibition
  setup,          // "Setup": onboarding without a window
  outbox,         // "Outbox": the file that keeps unacknowledged messages
};

// The tag a category's lines start with; empty for untagged categories. The
// desktop backend's lines carry one of two tags, which it writes itself.
std::string_view logTag(LogCategory category);

}  // namespace deskwave
