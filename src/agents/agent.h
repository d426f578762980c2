#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/ai_cockpit_monitor.h"
#include "capture/conversation_monitor.h"
#include "terminal/agent_sessions.h"

namespace deskwave {

// Where the reply to a delivered prompt comes from, which decides what the
// controller does around the delivery.
enum class ReplyPath {
  // The tool's own transcripts: the prompt's echo there is not mirrored back
  // as a desk prompt, and the mirrored reply that follows it answers the phone.
  mirror,
  // The tool's own readers behind the paste pipeline's watcher (Cursor); its
  // activity tab is fed by its own monitor.
  own,
  // A window read through accessibility: the controller starts the tab's turn
  // before typing and ends it with the reply; the watcher's growing text is
  // the turn's partial reply.
  window,
};

// Whether a prompt could reach a tool now, and in a few words why (or why not).
struct Reachability {
  bool ok = false;
  std::string text;
};

// How one prompt was handed to a tool.
struct Delivery {
  ReplyPath path = ReplyPath::window;
  // The prompt as the tool will show it in its transcript (mirror path).
  std::string echo;
};

// One AI tool: how a prompt reaches it, where its replies come from, what it
// mirrors and what its activity tab shows. The controller routes every prompt
// to the first module that accepts its target and asks it the rest. Called on
// the main thread.
class Agent {
 public:
  virtual ~Agent() = default;

  // The name its mirrored traffic and activity tab carry ("Claude", "Codex",
  // "Cursor"); empty for the application module, whose tab is the target.
  virtual std::string tab() const = 0;
  // True when a prompt for this target (lower-cased) is this tool's.
  virtual bool accepts(const std::string& lowerTarget) const = 0;

  // Types the prompt into the tool (asynchronously) and says where its reply
  // will come from. `target` keeps the case the phone sent.
  virtual Delivery deliver(const std::string& text, const std::string& target) = 0;
  // The same for images saved from the phone, with the prompt's text (may be empty).
  virtual Delivery deliverImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                                 const std::string& target) = 0;

  // True when the paste pipeline's window watcher feeds this tool's activity
  // tab: its partial text is published and its reply ends the tab's turn.
  virtual bool activityFromWindow() const = 0;

  // The conversation mirror and the activity monitor of the tool, when it has them.
  virtual std::shared_ptr<ConversationMonitor> mirror() const { return nullptr; }
  virtual std::shared_ptr<AICockpitMonitor> activity() const { return nullptr; }

  // Whether a prompt for `target` could be typed into the tool now: its
  // window, or its terminal session, is there and can be typed into. Reads
  // the running applications and processes on the calling thread.
  virtual Reachability reachability(const std::string& /*target*/) const {
    return {false, "this tool cannot tell whether it is reachable"};
  }

  // The phone's answer to a permission request or question ("allow", "deny",
  // "__other__:<text>" or an option's title), for a tool that asks on screen.
  virtual void answerPermission(const std::string& /*decision*/) {}
  // The mirror has delivered the reply to a phone prompt: nothing else may
  // send that prompt's reply a second time.
  virtual void phonePromptAnswered() {}
};

}  // namespace deskwave
