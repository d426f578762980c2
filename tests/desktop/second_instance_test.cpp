// A second `deskwave` for the same user, in the private headless desktop
// (run_in_session.sh), while the first runs with its windows: asked for
// windows, it hands over to the first, which shows its window; headless, it
// refuses. The relay and the account service named are closed loopback ports.

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/cli_process.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SecondInstanceTest, WithWindowsItHandsOverToTheRunningOneAndHeadlessItRefuses) {
  if (std::getenv("DESKWAVE_TEST_SESSION") == nullptr) GTEST_SKIP() << "needs the private desktop of run_in_session.sh";
  TempHome home;
  const std::map<std::string, std::string> environment = {
      {"DESKWAVE_RELAY_URL", "ws://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/"},
      {"DESKWAVE_COGNITO_ENDPOINT", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/"},
      // Windows without the X connection: a sanitized Qt reports libxkbcommon's
      // reads of the X server's keymap, which are none of this program's.
      {"QT_QPA_PLATFORM", "offscreen"},
  };
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);

  // With a display, `deskwave` becomes deskwave-gui in the same process.
  ChildProcess first({DESKWAVE_BINARY});
  const auto socket = home.path() / "run" / "deskwave" / "control.sock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the first deskwave opened no control socket";
  const std::string running = "deskwave: Deskwave is already running (process " + std::to_string(first.pid()) + ")";

  const auto windowed = CliProcess({DESKWAVE_BINARY}, {}).finish(60);
  EXPECT_EQ(windowed.status, 0) << windowed.err;
  EXPECT_THAT(windowed.err, HasSubstr(running + "; its window is shown\n"));

  const auto headless = CliProcess({DESKWAVE_BINARY, "--headless"}, {}).finish(60);
  EXPECT_EQ(headless.status, 1) << headless.err;
  EXPECT_THAT(headless.err, HasSubstr(running + "\n"));
  EXPECT_THAT(headless.err, Not(HasSubstr("window")));

  first.stop(SIGTERM);
  for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace deskwave::testing
