#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/runtime/executor.h"  // Seconds

namespace deskwave {

// The pause before accepting again after a failed accept (out of file
// descriptors, say: the pending connection stays queued, so retrying at once
// would spin). The pause doubles from `first` up to `longest` while failures go
// on; one success ends the episode.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(Seconds first = Seconds(0.1), Seconds longest = Seconds(1))
      : first_(first), longest_(longest) {}

  struct Step {
    Seconds pause;
    bool startsEpisode;  // the first failure since the last success: worth one log line
  };
  Step failed() {
    const bool starts = failures_ == 0;
    ++failures_;
    next_ = starts ? first_ : std::min(longest_, next_ * 2.0);
    return {next_, starts};
  }
  // A connection was accepted: returns how many failures the episode it ends had (0 when none).
  std::size_t succeeded() { return std::exchange(failures_, 0); }

 private:
  Seconds first_;
  Seconds longest_;
  Seconds next_{0};
  std::size_t failures_ = 0;
};

}  // namespace deskwave
