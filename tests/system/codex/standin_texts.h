#pragma once

#include <chrono>
#include <string>

namespace deskwave::testing {

// The Responses API stand-in's scripted texts (see responses_standin.py).
inline const std::string kPlainReply = "Plain reply from the stand-in: the build is green.";
inline const std::string kShellPreamble = "I will create the file with touch.";
inline const std::string kShellReply = "Created made-by-codex.txt with touch.";

// How long the stand-in holds the reply after a tool's output: the activity
// monitor (every 2 s) sees the turn running with its preamble meanwhile.
inline constexpr const char* kHoldAfterTool = "6";
// The monitors poll every 2 s: whatever else they would report for a turn
// arrives within three of their polls.
inline constexpr auto kQuietWindow = std::chrono::seconds(6);

}  // namespace deskwave::testing
