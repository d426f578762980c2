#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/observable.h"
#include "platform/store/settings_store.h"

namespace deskwave {

// Whether onboarding is finished and which AI tools the user chose.
// Main thread only.
class OnboardingState {
 public:
  explicit OnboardingState(std::shared_ptr<SettingsStore> settings);

  void complete(const std::vector<std::string>& tools);
  void reset();
  // Reads the stored state again (another process, such as the command line,
  // may have changed it); observers hear of what changed.
  void reload();

  Observable<bool> done{false};
  Observable<std::vector<std::string>> selectedTools;

 private:
  std::shared_ptr<SettingsStore> settings_;
};

}  // namespace deskwave
