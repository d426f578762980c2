#pragma once

#include <filesystem>
#include <memory>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// Codex: a desktop application of that name when its window runs (the window
// path of any application), else the Codex CLI in a terminal. In a terminal
// its replies come from its session files under ~/.codex/sessions, which the
// mirror follows (desk prompts and replies, target "Codex"); the activity tab
// "Codex" follows the newest of them and starts and ends its turns.
class CodexAgent final : public Agent {
 public:
  static std::shared_ptr<CodexAgent> create(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
                                            std::shared_ptr<AICockpitMonitor> activity);
  // With the product's session monitors.
  static std::shared_ptr<Agent> make(const AgentServices& services);
  // The Codex CLI: its native `codex` binary, or the Node.js launcher (codex.js).
  static AgentProgram program();

  std::string tab() const override { return "Codex"; }
  bool accepts(const std::string& lowerTarget) const override { return lowerTarget == "codex"; }
  Delivery deliver(const std::string& text, const std::string& target) override;
  Delivery deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                         const std::string& target) override;
  // Only the window path's watcher reports replies through the paste pipeline.
  bool activityFromWindow() const override { return true; }
  Reachability reachability(const std::string& target) const override;
  std::shared_ptr<ConversationMonitor> mirror() const override { return mirror_; }
  std::shared_ptr<AICockpitMonitor> activity() const override { return activity_; }

 private:
  CodexAgent(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
             std::shared_ptr<AICockpitMonitor> activity)
      : s_(std::move(services)), mirror_(std::move(mirror)), activity_(std::move(activity)) {}
  bool hasWindow() const;
  TerminalDelivery::LastWritten lastWritten() const;

  AgentServices s_;
  std::shared_ptr<ConversationMonitor> mirror_;
  std::shared_ptr<AICockpitMonitor> activity_;
};

}  // namespace deskwave
