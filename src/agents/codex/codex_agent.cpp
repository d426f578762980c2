/*
 * Builds the Codex agent and routes desk messages to it. When a "codex" application window exists,
 * text and images go through the paster's window path. Otherwise they are typed into a terminal
 * running the Codex CLI, and replies come back through the session mirror. make() gives both
 * monitors one watch of the sessions tree. lastWritten() lets terminal delivery rank sessions by
 * when Codex last wrote a desk rollout in each session's folder.
 */
#include "agents/codex/codex_agent.h"

#include "agents/codex/codex_activity_monitor.h"
#include "agents/codex/codex_rollout.h"
#include "agents/codex/codex_session_monitor.h"
#include "agents/terminal_prompt.h"

namespace deskwave {

std::shared_ptr<CodexAgent> CodexAgent::create(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
                                               std::shared_ptr<AICockpitMonitor> activity) {
  return std::shared_ptr<CodexAgent>(new CodexAgent(std::move(services), std::move(mirror), std::move(activity)));
}

std::shared_ptr<Agent> CodexAgent::make(const AgentServices& s) {
  // One watch of the sessions tree serves both the mirror and the activity monitor, so a single
  // change notification reaches both.
  const auto sessions = s.watchTree(codexSessionsRoot(s.home));
  return create(s, CodexSessionMonitor::create(s.runtime, s.home, s.settings, s.log, sessions),
                CodexActivityMonitor::create(s.runtime, s.home, sessions));
}

AgentProgram CodexAgent::program() { return AgentProgram{"Codex", {"codex"}, {"codex.js"}}; }

bool CodexAgent::hasWindow() const { return hasApplicationWindow(*s_.desktop, "codex"); }

TerminalDelivery::LastWritten CodexAgent::lastWritten() const {
  // Captures the home path by value, so the callback does not use this agent. Each call rescans
  // the rollouts for the newest desk session held in session.cwd.
  return [home = s_.home](const AgentSession& session) -> std::optional<WallTime> {
    return codexSessionLastWritten(home, session.cwd);
  };
}

Reachability CodexAgent::reachability(const std::string&) const {
  return windowOrTerminalReachability(s_, "codex", "Codex", program(), lastWritten());
}

Delivery CodexAgent::deliver(const std::string& text, const std::string& target) {
  if (hasWindow()) {
    s_.paster->pasteGeneric(text, target);
    return {ReplyPath::window, text};
  }
  typeIntoTerminal(s_, program(), text, lastWritten());
  // Terminal replies are not seen here; they arrive later through the rollout mirror.
  return {ReplyPath::mirror, text};
}

Delivery CodexAgent::deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                                   const std::string& target) {
  if (hasWindow()) {
    s_.paster->pasteImages(files, text, target);
    return {ReplyPath::window, text};
  }
  // A terminal cannot take pasted images, so the typed prompt is built from the text and the file
  // paths. The Delivery reports that prompt, not the bare text.
  const auto prompt = promptWithImagePaths(text, files);
  typeIntoTerminal(s_, program(), prompt, lastWritten());
  return {ReplyPath::mirror, prompt};
}

}  // namespace deskwave
