#include "agents/claude_code/claude_code_agent.h"

#include "agents/terminal_prompt.h"
#include "capture/transcript_claude_monitor.h"
#include "capture/transcript_cockpit_monitor.h"
#include "platform/files/file_info.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

constexpr const char* kWindowName = "claude";

// When Claude Code last wrote a session of this project folder.
std::optional<WallTime> newestSessionWrite(const std::filesystem::path& projectFolder) {
  std::optional<WallTime> newest;
  const auto entries = listVisibleEntries(projectFolder);
  if (!entries) return newest;
  for (const auto& entry : *entries) {
    if (entry.isDirectory || !hasJsonlExtension(entry.path)) continue;
    const auto modified = modificationTime(entry.path);
    if (modified && (!newest || *modified > *newest)) newest = modified;
  }
  return newest;
}

}  // namespace

std::shared_ptr<ClaudeCodeAgent> ClaudeCodeAgent::create(AgentServices services,
                                                         std::shared_ptr<ConversationMonitor> mirror,
                                                         std::shared_ptr<AICockpitMonitor> activity) {
  return std::shared_ptr<ClaudeCodeAgent>(
      new ClaudeCodeAgent(std::move(services), std::move(mirror), std::move(activity)));
}

std::shared_ptr<Agent> ClaudeCodeAgent::make(const AgentServices& s) {
  auto adapter = CockpitAdapter::claude(s.home);
  const auto projects = s.watchTree(adapter.projectsRoot);
  return create(s, TranscriptClaudeMonitor::create(s.runtime, s.home, s.settings, s.log, projects),
                TranscriptCockpitMonitor::create(std::move(adapter), s.runtime, projects));
}

ClaudeCodeAgent::ClaudeCodeAgent(AgentServices services, std::shared_ptr<ConversationMonitor> mirror,
                                 std::shared_ptr<AICockpitMonitor> activity)
    : s_(std::move(services)), mirror_(std::move(mirror)), activity_(std::move(activity)) {}

bool ClaudeCodeAgent::accepts(const std::string& lowerTarget) const {
  return lowerTarget == "claude" || lowerTarget == "code";
}

AgentProgram ClaudeCodeAgent::program() { return AgentProgram{"Claude Code", {"claude"}, {"claude-code/cli.js"}}; }

bool ClaudeCodeAgent::hasWindow() const { return hasApplicationWindow(*s_.desktop, kWindowName); }

TerminalDelivery::LastWritten ClaudeCodeAgent::lastWritten() const {
  return [home = s_.home](const AgentSession& session) -> std::optional<WallTime> {
    return newestSessionWrite(claudeProjectFolder(home, session.cwd));
  };
}

Reachability ClaudeCodeAgent::reachability(const std::string&) const {
  return windowOrTerminalReachability(s_, kWindowName, "Claude", program(), lastWritten());
}

Delivery ClaudeCodeAgent::deliver(const std::string& text, const std::string& target) {
  if (hasWindow()) s_.paster->pasteToClaude(text, target);
  else typeIntoTerminal(s_, program(), text, lastWritten());
  return {ReplyPath::mirror, text};
}

Delivery ClaudeCodeAgent::deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                                        const std::string& target) {
  if (hasWindow()) {
    s_.paster->pasteImages(files, text, target);
    return {ReplyPath::mirror, text};
  }
  const auto prompt = promptWithImagePaths(text, files);
  typeIntoTerminal(s_, program(), prompt, lastWritten());
  return {ReplyPath::mirror, prompt};
}

void ClaudeCodeAgent::answerPermission(const std::string& decision) {
  static constexpr std::string_view kOther = "__other__:";
  if (decision == "allow" || decision == "deny") {
    s_.paster->answerClaudePrompt(decision);
  } else if (decision.starts_with(kOther)) {
    s_.paster->answerClaudeQuestionOther(decision.substr(kOther.size()));
  } else {
    s_.paster->pressClaudeButton(decision);
  }
}

void ClaudeCodeAgent::phonePromptAnswered() {
  // The transcript gave the reply to the phone's prompt: the window watcher of
  // that prompt must not send it a second time.
  for (const auto& watcher : s_.paster->watchers())
    if (accepts(lowercased(watcher->target()))) watcher->stop();
}

std::filesystem::path claudeProjectFolder(const std::filesystem::path& home, const std::filesystem::path& cwd) {
  std::string name = cwd.string();
  for (auto& c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return home / ".claude" / "projects" / name;
}

}  // namespace deskwave
