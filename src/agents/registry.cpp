#include "agents/registry.h"

#include "agents/application/application_agent.h"
#include "agents/claude_code/claude_code_agent.h"
#include "agents/codex/codex_agent.h"
#include "agents/cursor/cursor_agent.h"
#include "platform/text/text.h"

namespace deskwave {

const std::vector<AgentModule>& agentModules() {
  // One line per tool.
  static const std::vector<AgentModule> modules = {
      {&ClaudeCodeAgent::make, "Claude", ClaudeCodeAgent::program()},
      {&CursorAgent::make, "Cursor", std::nullopt},
      {&CodexAgent::make, "Codex", CodexAgent::program()},
  };
  return modules;
}

std::vector<std::shared_ptr<Agent>> makeAgents(const AgentServices& services) {
  std::vector<std::shared_ptr<Agent>> agents;
  for (const auto& module : agentModules()) agents.push_back(module.make(services));
  agents.push_back(ApplicationAgent::create(services));
  return agents;
}

Agent& agentFor(const std::vector<std::shared_ptr<Agent>>& agents, const std::string& target) {
  const auto lower = lowercased(target);
  for (const auto& agent : agents)
    if (agent->accepts(lower)) return *agent;
  return *agents.back();
}

}  // namespace deskwave
