#include "agents/cursor/cursor_agent.h"

#include "agents/terminal_prompt.h"
#include "capture/transcript_cockpit_monitor.h"
#include "inject/app_lookup.h"

namespace deskwave {

std::shared_ptr<CursorAgent> CursorAgent::create(AgentServices services, std::shared_ptr<AICockpitMonitor> activity) {
  return std::shared_ptr<CursorAgent>(new CursorAgent(std::move(services), std::move(activity)));
}

std::shared_ptr<Agent> CursorAgent::make(const AgentServices& s) {
  auto adapter = CockpitAdapter::cursor(s.home);
  auto projects = s.watchTree(adapter.projectsRoot);
  return create(s, TranscriptCockpitMonitor::create(std::move(adapter), s.runtime, std::move(projects)));
}

Reachability CursorAgent::reachability(const std::string&) const {
  return windowReachability(*s_.desktop, findCursor(s_.desktop->runningApplications()), "Cursor");
}

Delivery CursorAgent::deliver(const std::string& text, const std::string& target) {
  s_.paster->pasteToCursor(text, target);
  return {ReplyPath::own, text};
}

Delivery CursorAgent::deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                                    const std::string& target) {
  s_.paster->pasteImages(files, text, target);
  return {ReplyPath::own, text};
}

}  // namespace deskwave
