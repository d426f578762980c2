#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "agents/agent_services.h"

namespace deskwave {

// True when an application window of this name runs, so that the window path
// applies to a tool that also has a terminal program.
bool hasApplicationWindow(Applications& desktop, const std::string& name);

// Whether a prompt can be typed into `app` (the window of `name`, when found):
// it is there, and accessibility lets this program drive it.
Reachability windowReachability(Accessibility& desktop, const std::optional<RunningApplication>& app,
                                const std::string& name);

// For a tool with both a window and a terminal program: the window (the
// application `windowName`, shown as `name`) when it runs, as it wins for a
// prompt; else whether the program runs in a terminal session a prompt would go to.
Reachability windowOrTerminalReachability(const AgentServices& services, const std::string& windowName,
                                          const std::string& name, const AgentProgram& program,
                                          const TerminalDelivery::LastWritten& lastWritten);

// Types `text` into the chosen terminal session of `program`; when no session
// can be typed into, nothing is typed anywhere and the paste pipeline's hint
// says why.
void typeIntoTerminal(const AgentServices& services, const AgentProgram& program, const std::string& text,
                      TerminalDelivery::LastWritten lastWritten);

// The prompt a terminal agent gets for images from the phone: the text, then
// the saved files' paths, one per line (both CLIs read files named in a prompt).
std::string promptWithImagePaths(const std::string& text, const std::vector<std::filesystem::path>& files);

}  // namespace deskwave
