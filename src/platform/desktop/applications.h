#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace deskwave {

struct RunningApplication {
  std::string name;   // the name the user sees
  std::string appId;  // its desktop-entry id, else its windows' class; may be empty
  std::string file;   // its desktop-entry file, else its executable; may be empty
  std::int32_t pid = 0;
  bool regular = true;  // an ordinary application with windows, not a helper or agent
};

// The applications running on the desktop.
class Applications {
 public:
  virtual ~Applications() = default;

  // Running applications, in the system's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // Brings the application to the front.
  virtual void activate(const RunningApplication& app) = 0;
};

}  // namespace deskwave
