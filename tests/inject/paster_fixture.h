#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inject/standard_watcher.h"
#include "inject/window_paster.h"
#include "platform/runtime/virtual_time.h"
#include "support/fake_chat_app.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace deskwave::testing {

// A paste pipeline with the product's watchers over a fake desktop, in virtual
// time, with a temporary home.
class PasterTest : public ::testing::Test {
 protected:
  std::shared_ptr<WindowPaster> makePaster() {
    paster = WindowPaster::create(runtime, desktop, log, standardWatcherFactory(runtime, desktop, home.path(), log));
    paster->onResponse = [this](const std::string& target, const std::string& text) {
      replies.push_back(target + "|" + text);
    };
    paster->onPartial = [this](const std::string& target, const std::string& text) {
      partials.push_back(target + "|" + text);
    };
    return paster;
  }

  // Debug-log messages without their time prefix.
  std::vector<std::string> logged(const std::string& prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& line : echoed) {
      auto message = logMessage(line);
      if (message.rfind(prefix, 0) == 0) out.push_back(message);
    }
    return out;
  }

  // Keystrokes, clicks, focus changes and presses, each as "<seconds> <what>"
  // with the time to the hundredth ("0.75 key primary+A").
  // With `withFront`, each is followed by " @" and the application in front
  // then ("1.10 key Return @Codex").
  std::vector<std::string> actions(std::vector<std::string> kinds = {"key ", "click ", "focus ", "press "},
                                   bool withFront = false) const {
    std::vector<std::string> out;
    for (const auto& e : desktop->events())
      for (const auto& kind : kinds)
        if (e.what.rfind(kind, 0) == 0) {
          char stamp[32];
          std::snprintf(stamp, sizeof stamp, "%.2f ", e.at);
          out.push_back(stamp + e.what + (withFront ? " @" + e.front : std::string()));
        }
    return out;
  }

  TempHome home;
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  Runtime runtime = time->runtime();
  std::vector<std::string> echoed;
  std::shared_ptr<DebugLog> log = DebugLog::create(home.paths().debugLogFile(), runtime.main, runtime.clock,
                                                   [this](std::string_view line) { echoed.emplace_back(line); });
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.clock);
  std::shared_ptr<WindowPaster> paster;
  std::vector<std::string> replies;
  std::vector<std::string> partials;
};

}  // namespace deskwave::testing
