#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// Claude: the desktop application when its window runs, else Claude Code in a
// terminal. Prompts for "claude" or "code". Either way the reply comes from the
// session transcripts under ~/.claude/projects, which the mirror follows; the
// activity tab "Claude" follows the newest of them.
class ClaudeCodeAgent final : public Agent {
 public:
  static std::shared_ptr<ClaudeCodeAgent> create(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
                                                 std::shared_ptr<AICockpitMonitor> activity);
  // With the product's transcript monitors.
  static std::shared_ptr<Agent> make(const AgentServices& services);
  // Claude Code's terminal program: the native `claude` binary, or its older
  // Node.js form (cli.js).
  static AgentProgram program();

  std::string tab() const override { return "Claude"; }
  bool accepts(const std::string& lowerTarget) const override;
  Delivery deliver(const std::string& text, const std::string& target) override;
  Delivery deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                         const std::string& target) override;
  bool activityFromWindow() const override { return false; }
  Reachability reachability(const std::string& target) const override;
  std::shared_ptr<ConversationMonitor> mirror() const override { return mirror_; }
  std::shared_ptr<AICockpitMonitor> activity() const override { return activity_; }
  void answerPermission(const std::string& decision) override;
  void phonePromptAnswered() override;

 private:
  ClaudeCodeAgent(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
                  std::shared_ptr<AICockpitMonitor> activity);
  bool hasWindow() const;
  TerminalDelivery::LastWritten lastWritten() const;

  AgentServices s_;
  std::shared_ptr<ConversationMonitor> mirror_;
  std::shared_ptr<AICockpitMonitor> activity_;
};

// The folder under ~/.claude/projects where Claude Code keeps the sessions of a
// working folder: its path with every character other than a letter or a
// digit replaced by '-'.
std::filesystem::path claudeProjectFolder(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace deskwave
