#pragma once

#include <functional>
#include <string>
#include <vector>

namespace deskwave {

// Mirrors the conversations held at the desk with one AI tool: its completed
// replies, the multiple-choice questions it asks (where it has them) and the
// prompts typed at the desk. Hooks are called on the main thread.
class ConversationMonitor {
 public:
  virtual ~ConversationMonitor() = default;
  virtual void start() = 0;

  std::function<void(const std::string& text)> onReply;
  std::function<void(const std::string& text, const std::vector<std::string>& options,
                     const std::vector<std::string>& descriptions)>
      onQuestion;
  std::function<void(const std::string& text)> onUserPrompt;
};

}  // namespace deskwave
