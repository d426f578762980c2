#include "agents/application/application_agent.h"

#include "agents/terminal_prompt.h"
#include "inject/app_lookup.h"

namespace deskwave {

std::shared_ptr<ApplicationAgent> ApplicationAgent::create(AgentServices services) {
  return std::shared_ptr<ApplicationAgent>(new ApplicationAgent(std::move(services)));
}

Reachability ApplicationAgent::reachability(const std::string& target) const {
  return windowReachability(*s_.desktop, runningApp(s_.desktop->runningApplications(), target), target);
}

Delivery ApplicationAgent::deliver(const std::string& text, const std::string& target) {
  s_.paster->pasteGeneric(text, target);
  return {ReplyPath::window, text};
}

Delivery ApplicationAgent::deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                                         const std::string& target) {
  s_.paster->pasteImages(files, text, target);
  return {ReplyPath::window, text};
}

}  // namespace deskwave
