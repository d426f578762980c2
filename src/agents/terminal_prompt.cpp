#include "agents/terminal_prompt.h"

#include "inject/app_lookup.h"

namespace deskwave {

bool hasApplicationWindow(Applications& desktop, const std::string& name) {
  return runningApp(desktop.runningApplications(), name).has_value();
}

Reachability windowReachability(Accessibility& desktop, const std::optional<RunningApplication>& app,
                                const std::string& name) {
  if (!app) return {false, "no " + name + " window found"};
  if (!desktop.isTrusted()) return {false, name + " window found, but accessibility is off, so nothing can be typed"};
  return {true, name + " window found, accessibility on"};
}

Reachability windowOrTerminalReachability(const AgentServices& services, const std::string& windowName,
                                          const std::string& name, const AgentProgram& program,
                                          const TerminalDelivery::LastWritten& lastWritten) {
  if (auto app = runningApp(services.desktop->runningApplications(), windowName))
    return windowReachability(*services.desktop, app, name);
  const auto session = services.terminal->findSession(program, lastWritten);
  if (!session) return {false, "no " + program.name + " window or terminal session found"};
  return {true, program.name + " terminal session found (process " + std::to_string(session->pid) + " on " +
                    session->tty + ")"};
}

void typeIntoTerminal(const AgentServices& services, const AgentProgram& program, const std::string& text,
                      TerminalDelivery::LastWritten lastWritten) {
  std::weak_ptr<WindowPaster> paster = services.paster;
  services.terminal->deliver(program, text, std::move(lastWritten), [paster](const TerminalOutcome& outcome) {
    auto hints = paster.lock();
    if (!hints) return;
    if (outcome.typed) hints->lastPasteHint.set(std::nullopt);
    else hints->lastPasteHint.set(outcome.hint);
  });
}

std::string promptWithImagePaths(const std::string& text, const std::vector<std::filesystem::path>& files) {
  std::string prompt = text;
  for (const auto& file : files) {
    if (!prompt.empty()) prompt += '\n';
    prompt += file.string();
  }
  return prompt;
}

}  // namespace deskwave
