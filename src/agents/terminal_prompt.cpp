#include "agents/terminal_prompt.h"

#include "inject/app_lookup.h"

namespace deskwave {

bool hasApplicationWindow(Applications& desktop, const std::string& name) {
  return runningApp(desktop.runningApplications(), name).has_value();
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
