#pragma once

#include <memory>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// Cursor: prompts for "cursor" are pasted into its window and submitted with
// Return; the reply is read from Cursor's own state database and transcripts
// by the paste pipeline's watcher, and the activity tab "Cursor" follows its
// newest agent transcript under ~/.cursor/projects.
class CursorAgent final : public Agent {
 public:
  static std::shared_ptr<CursorAgent> create(AgentServices services, std::shared_ptr<AICockpitMonitor> activity);
  // With the product's activity monitor.
  static std::shared_ptr<Agent> make(const AgentServices& services);

  std::string tab() const override { return "Cursor"; }
  bool accepts(const std::string& lowerTarget) const override { return lowerTarget == "cursor"; }
  Delivery deliver(const std::string& text, const std::string& target) override;
  Delivery deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                         const std::string& target) override;
  bool activityFromWindow() const override { return false; }
  Reachability reachability(const std::string& target) const override;
  std::shared_ptr<AICockpitMonitor> activity() const override { return activity_; }

 private:
  CursorAgent(AgentServices services, std::shared_ptr<AICockpitMonitor> activity)
      : s_(std::move(services)), activity_(std::move(activity)) {}

  AgentServices s_;
  std::shared_ptr<AICockpitMonitor> activity_;
};

}  // namespace deskwave
