#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// One AI tool the program knows by name.
struct AgentModule {
  std::function<std::shared_ptr<Agent>(const AgentServices&)> make;
  // The name the tool list offers it under (the phone's target for it), and
  // its terminal program when it has one: found installed, it is offered.
  std::string toolName;
  std::optional<AgentProgram> program;
};

// The tools with a module of their own, in routing order.
const std::vector<AgentModule>& agentModules();

// Every module made from `services`, then the application module, which
// takes every target no other module accepts.
std::vector<std::shared_ptr<Agent>> makeAgents(const AgentServices& services);

// The module a target is routed to: the first that accepts it lower-cased.
// `agents` ends with a module that accepts every target.
Agent& agentFor(const std::vector<std::shared_ptr<Agent>>& agents, const std::string& target);

}  // namespace deskwave
