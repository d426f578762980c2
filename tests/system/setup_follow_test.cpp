// The running `deskwave --headless` follows the set-up made with the command
// line in other processes: it starts its links once the user has signed up and
// chosen tools, stops them on sign-out and starts them again on sign-in; a
// second instance for the same user refuses to run. Real processes: the
// account service and the relay on loopback, the program and its command line,
// and deskwave-phone as the phone in the relay room.

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/cli_process.h"
#include "desktop/fixture_app.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/service_standins.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kClientId = "deskwavesetupfollowclient0";
const std::string kEmail = "robin@example.com";
const std::string kPassword = "Correct-Horse-8";

// Repeats `check` every 200 ms until it holds or `timeout` passes.
template <class Check>
bool eventually(Check check, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

bool localLinkAnswers() { return exchange(8765, get("/health")).find("\"paused\"") != std::string::npos; }

std::string readFile(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

class SetupFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestSession()) GTEST_SKIP() << "needs the private network of run_isolated.sh";
    ASSERT_NE(accounts.port(), 0) << "deskwave-accounts did not start";
    ASSERT_NE(relay.port(), 0) << "deskwave-relay did not start";
    // An installed application the relay's scan counts as an AI tool.
    const auto apps = home.path() / ".local" / "share" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "cursor.desktop") << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=/opt/Cursor/run\n";
  }

  std::map<std::string, std::string> environment() const {
    return standinEnvironment(home.path(), accounts.port(), kClientId, relayURL());
  }
  std::string relayURL() const { return "ws://127.0.0.1:" + std::to_string(relay.port()); }

  // The running bridge, its output in a file beside the debug log.
  std::unique_ptr<ChildProcess> startBridge() {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& [name, value] : environment()) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + output().string() + "' 2>&1", DESKWAVE_BINARY,
                             "--headless"});
    return std::make_unique<ChildProcess>(argv);
  }
  fs::path output() const { return home.path() / "deskwave.out"; }
  std::string debugLog() const { return readFile(home.paths().debugLogFile()); }
  std::string logs() const { return "\n--- debug log ---\n" + debugLog() + "\n--- output ---\n" + readFile(output()); }

  CliResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), DESKWAVE_BINARY);
    CliProcess process(args, environment());
    process.send(input);
    return process.finish();
  }

  // The next code the service "mailed" to `email`.
  std::string codeFor(const std::string& email) {
    auto code = mailedCode(accounts, email);
    if (code.empty()) ADD_FAILURE() << "no code for " << email << " in the service's output";
    return code;
  }

  // Whether a phone joining the relay room of account `sub` finds the desktop
  // there; nullopt when the phone could not join.
  std::optional<bool> desktopInRelayRoom(const std::string& sub) {
    CliProcess phone({DESKWAVE_PHONE_BINARY, "--relay", relayURL(), "watch", "--timeout", "1"},
                     {{"DESKWAVE_SECRET", sub}});
    const auto r = phone.finish(60);
    if (r.status != 0) return std::nullopt;
    return r.err.find("no desktop is in the room") == std::string::npos;
  }

  TempHome home;
  ListeningProcess accounts{accountServiceCommand(DESKWAVE_ACCOUNTS_BINARY, home.path() / "accounts", kClientId)};
  ListeningProcess relay{{DESKWAVE_RELAY_BINARY, "--listen", "127.0.0.1:0"}};
};

TEST_F(SetupFollowTest, TheRunningBridgeStartsAfterSetUpStopsOnSignOutAndIsTheOnlyOne) {
  auto bridge = startBridge();
  // Not set up: it says how to set up, and waits.
  ASSERT_TRUE(eventually([&] { return debugLog().find("no window in this mode") != std::string::npos; }, 60s))
      << logs();
  EXPECT_FALSE(localLinkAnswers());

  // A second instance for this user refuses at once; the command line is no instance.
  auto second = run({"--headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err,
              HasSubstr("deskwave: Deskwave is already running (process " + std::to_string(bridge->pid()) + ")\n"));
  EXPECT_EQ(run({"status"}).status, 0);

  CliProcess signup({DESKWAVE_BINARY, "signup"}, environment());
  signup.send(kEmail + "\n");
  signup.send(codeFor(kEmail) + "\n" + kPassword + "\n" + kPassword + "\n");
  const auto signedUp = signup.finish();
  ASSERT_EQ(signedUp.status, 0) << signedUp.err;
  const auto selected = run({"tools", "select", "cursor"});
  ASSERT_EQ(selected.status, 0) << selected.err;

  ASSERT_TRUE(eventually(localLinkAnswers)) << "the local link did not open" << logs();
  auto sub = run({"settings", "get", "deskwave.auth.sub"}).out;
  ASSERT_FALSE(sub.empty());
  sub.pop_back();
  EXPECT_TRUE(eventually([&] { return desktopInRelayRoom(sub) == true; }))
      << "the desktop did not join its room" << logs();
  EXPECT_EQ(parseResponse(exchange(8765, get("/tabs"))).body, "[\"Cursor\"]");

  const auto out = run({"logout"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(eventually([] { return !localLinkAnswers(); })) << "the local link still answers" << logs();
  EXPECT_TRUE(eventually([&] { return desktopInRelayRoom(sub) == false; }))
      << "the desktop stayed in its room" << logs();

  const auto in = run({"login", "--email", kEmail}, kPassword + "\n");
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(eventually(localLinkAnswers)) << "the local link did not open again" << logs();
  EXPECT_TRUE(eventually([&] { return desktopInRelayRoom(sub) == true; }))
      << "the desktop did not join again" << logs();

  const auto log = debugLog();
  EXPECT_THAT(log, HasSubstr("Set-up complete (signed in, AI tools chosen) \u2192 bridge started"));
  EXPECT_THAT(log, HasSubstr("Signed out \u2192 bridge stopped"));

  // Once it has ended, another may run.
  bridge->stop();
  auto next = startBridge();
  EXPECT_TRUE(eventually(localLinkAnswers)) << "a new instance did not start" << logs();
}

}  // namespace
}  // namespace deskwave::testing
