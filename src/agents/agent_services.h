#pragma once

#include <filesystem>
#include <memory>

#include "inject/window_paster.h"
#include "platform/desktop/desktop.h"
#include "platform/files/tree_watcher.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/runtime.h"
#include "platform/store/settings_store.h"
#include "terminal/terminal_delivery.h"

namespace deskwave {

// What the tool modules are made from: the program's shared services and the
// two ways of typing a prompt, into a window or into a terminal session.
struct AgentServices {
  Runtime runtime;
  std::filesystem::path home;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<DebugLog> log;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<WindowPaster> paster;
  std::shared_ptr<TerminalDelivery> terminal;
  // The watchers of the tools' transcript trees, one per tree; without them
  // the monitors read their trees on every poll.
  std::shared_ptr<TreeWatchers> trees = nullptr;

  // The watcher of `root`; null without watchers.
  std::shared_ptr<TreeChanges> watchTree(const std::filesystem::path& root) const {
    return trees ? trees->watch(root) : nullptr;
  }
};

}  // namespace deskwave
