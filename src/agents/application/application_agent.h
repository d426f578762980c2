#pragma once

#include <memory>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// Any other application, named by the target: its window's composer is
// focused, the prompt pasted and submitted (with the fall-backs of the paste
// pipeline), and the reply read from the window through accessibility. Its
// activity tab is the target, fed by the window watcher. Accepts every target,
// so it comes last.
class ApplicationAgent final : public Agent {
 public:
  static std::shared_ptr<ApplicationAgent> create(AgentServices services);

  std::string tab() const override { return {}; }
  bool accepts(const std::string&) const override { return true; }
  Delivery deliver(const std::string& text, const std::string& target) override;
  Delivery deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                         const std::string& target) override;
  bool activityFromWindow() const override { return true; }
  Reachability reachability(const std::string& target) const override;

 private:
  explicit ApplicationAgent(AgentServices services) : s_(std::move(services)) {}

  AgentServices s_;
};

}  // namespace deskwave
