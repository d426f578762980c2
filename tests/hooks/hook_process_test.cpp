// The real `deskwave hook …` and `deskwave hooks …` processes.

#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/claude_hook.h"
#include "app/hook_settings_file.h"
#include "cli/cli_process.h"
#include "local/local_server.h"
#include "platform/files/file_info.h"
#include "platform/runtime/asio_runtime.h"
#include "platform/runtime/virtual_time.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// Used both with nothing listening, where the hook must stay silent, and against the local server,
// whose filed entry must show tool Bash and detail "rm -rf build".
constexpr const char* kBashRequest =
    R"({"session_id":"s","cwd":"/src","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf build"},"permission_suggestions":[]})";

// Runs the built binary with these arguments and environment, writes input to its stdin, and
// returns its exit status, stdout and stderr.
CliResult run(const std::vector<std::string>& args, const std::string& input = "",
              const std::map<std::string, std::string>& environment = {}) {
  std::vector<std::string> argv{DESKWAVE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  CliProcess process(argv, environment);
  process.send(input);
  return process.finish(30);
}

// Used as DESKWAVE_HOOK_URL, which points the hook process at a given loopback port.
std::string urlFor(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Each test gets a fresh TempHome, and file is the settings path under it. program is the binary's
// canonical path, because the installed commands are compared with deskwaveHookCommand(program,
// …).
class HooksCommandTest : public ::testing::Test {
 protected:
  // Creates the folder first and writes in binary mode, so the file holds exactly these bytes.
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  TempHome home;
  fs::path file = claudeSettingsFile(home.path());
  std::string program = fs::canonical(DESKWAVE_BINARY).string();
};

// Install must keep the user's hooks, write a byte-for-byte backup, and add this program's group
// last under every event. Installing a second time must leave the file byte-identical. Uninstall
// must restore the original content in the same key order.
TEST_F(HooksCommandTest, InstallKeepsOtherHooksAndUninstallRestoresTheRestExactly) {
  const std::string original =
      R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/local/bin/check.sh"}]}],)"
      R"("Notification":[{"hooks":[{"type":"command","command":"notify-send 'Claude needs you'"}]}]},"permissions":{"allow":[]}})";
  write(original);

  auto installed = run({"hooks", "install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("Installed"));
  EXPECT_EQ(readWholeFile(claudeSettingsBackup(file)), original) << "the backup is the file as it was";
  const auto withHooks = OrderedJson::parse(*readWholeFile(file));
  EXPECT_EQ(withHooks["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "/usr/local/bin/check.sh");
  EXPECT_EQ(withHooks["hooks"]["Notification"], OrderedJson::parse(original)["hooks"]["Notification"]);
  for (auto event : kHookEvents) {
    const auto& group = withHooks["hooks"][std::string(hookEventName(event))].back();
    EXPECT_EQ(group["hooks"][0]["command"], deskwaveHookCommand(program, event));
  }

  auto status = run({"hooks", "status"});
  EXPECT_EQ(status.status, 0);
  for (auto event : kHookEvents) EXPECT_THAT(status.out, HasSubstr(std::string(hookEventName(event))));
  EXPECT_THAT(status.out, Not(HasSubstr("not installed")));

  const auto installedText = *readWholeFile(file);
  auto again = run({"hooks", "install"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("already installed"));
  EXPECT_EQ(*readWholeFile(file), installedText);

  auto removed = run({"hooks", "uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Dumps of OrderedJson are compared, so key order counts but the original whitespace does not.
  EXPECT_EQ(OrderedJson::parse(*readWholeFile(file)).dump(), OrderedJson::parse(original).dump());

  status = run({"hooks", "status"});
  EXPECT_EQ(status.status, 0);
  for (auto event : kHookEvents) EXPECT_THAT(status.out, HasSubstr(std::string(hookEventName(event))));
  EXPECT_THAT(status.out, Not(HasSubstr("installed:")));
}

// With no file, status still exits 0 and says "no such file". Install then creates the file, and
// no backup is made because nothing existed to back up.
TEST_F(HooksCommandTest, InstallWithoutSettingsCreatesThemAndStatusWorksWithoutAFile) {
  auto status = run({"hooks", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.out, HasSubstr("no such file"));
  ASSERT_EQ(run({"hooks", "install"}).status, 0);
  EXPECT_EQ(deskwaveHookCommands(OrderedJson::parse(*readWholeFile(file))).at(HookEvent::stop),
            deskwaveHookCommand(program, HookEvent::stop));
  EXPECT_FALSE(fs::exists(claudeSettingsBackup(file)));
}

// Both commands must exit with status 2, name the file as read-only on stderr, and leave the file
// and its backup exactly as they were. readWholeFile gives optionals, so a backup that was missing
// must stay missing.
TEST_F(HooksCommandTest, AReadOnlySettingsFileIsRefusedWithAClearMessage) {
  const std::string original = R"({"model":"opus"})";
  write(original);
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const std::string command : {"install", "uninstall"}) {
    if (command == "uninstall") {
      // Hooks that were installed before the file was made read-only stay.
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(run({"hooks", "install"}).status, 0);
      fs::permissions(file, fs::perms::owner_read);
    }
    const auto before = readWholeFile(file);
    const auto backup = readWholeFile(claudeSettingsBackup(file));
    auto result = run({"hooks", command});
    EXPECT_EQ(result.status, 2) << command << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(file.string() + " is read-only")) << command;
    EXPECT_THAT(result.out, Not(HasSubstr("Installed"))) << command;
    EXPECT_EQ(readWholeFile(file), before) << command;
    EXPECT_EQ(readWholeFile(claudeSettingsBackup(file)), backup) << command;
  }
}

// Every subcommand must fail with "not valid JSON", leave the broken bytes in place and create no
// backup.
TEST_F(HooksCommandTest, SettingsThatAreNotJsonAreRefusedAndLeftAlone) {
  const std::string broken = "{\"model\": \"opus\",\n";
  write(broken);
  for (const std::string command : {"install", "uninstall", "status"}) {
    auto result = run({"hooks", command});
    EXPECT_NE(result.status, 0) << command;
    EXPECT_THAT(result.err, HasSubstr("not valid JSON")) << command;
  }
  EXPECT_EQ(*readWholeFile(file), broken);
  EXPECT_FALSE(fs::exists(claudeSettingsBackup(file)));
}

// freeLoopbackPort gives a port nothing listens on. A failed connection must not show on stdout or
// stderr, and the exit status must stay 0.
TEST(HookProcess, WithoutABridgeItExitsZeroPrintingNothing) {
  const auto url = urlFor(freeLoopbackPort());
  for (const auto& [event, input] : std::vector<std::pair<std::string, std::string>>{
           {"UserPromptSubmit", R"({"prompt":"hi"})"}, {"Stop", "{}"}, {"PermissionRequest", kBashRequest}}) {
    auto result = run({"hook", event}, input, {{"DESKWAVE_HOOK_URL", url}});
    EXPECT_EQ(result.status, 0) << event;
    EXPECT_EQ(result.out, "") << event;
    EXPECT_EQ(result.err, "") << event;
  }
}

TEST(HookProcess, OnTheDefaultAddressWithNothingListeningItExitsZeroPrintingNothing) {
  // A private network namespace: its own loopback, where 8765 is surely free.
  CliProcess process({"/usr/bin/unshare", "--net", "--map-root-user", "/bin/sh", "-c",
                      "PATH=$PATH:/usr/sbin:/sbin ip link set lo up && exec \"$0\" hook PermissionRequest",
                      DESKWAVE_BINARY},
                     {{"DESKWAVE_HOOK_URL", ""}});
  // DESKWAVE_HOOK_URL is set empty, so the hook uses its default address, which is unused inside
  // the new namespace.
  process.send(kBashRequest);
  auto result = process.finish(30);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Bad stdin and an unknown event both exit 0 with nothing on stdout; only stderr carries the
// reason.
TEST(HookProcess, BadInputOrEventExitsZeroWithAMessage) {
  const std::map<std::string, std::string> environment{{"DESKWAVE_HOOK_URL", urlFor(freeLoopbackPort())}};
  auto garbage = run({"hook", "PreToolUse"}, "garbage", environment);
  EXPECT_EQ(garbage.status, 0);
  EXPECT_EQ(garbage.out, "");
  EXPECT_THAT(garbage.err, HasSubstr("not a JSON object"));
  auto unknown = run({"hook", "Elsewhere"}, "{}", environment);
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, HasSubstr("unknown event"));
}

// The hook against the real local server on an ephemeral loopback port. Its
// sockets run on a real pool, its clock is virtual (it is only read here).
class HookAgainstServerTest : public ::testing::Test {
 protected:
  // The port is known only after start(), so the environment is built from it here. ASSERT stops
  // the test if the server has none.
  void SetUp() override {
    server = LocalServer::create(time->runtime(), io.pool(), nullptr, {0, true, 30.0, 256}, [](const std::string&) {});
    server->start();
    ASSERT_TRUE(server->port());
    environment = {{"DESKWAVE_HOOK_URL", urlFor(*server->port())}};
  }
  // Runs the real binary against this server and returns once the process has exited.
  CliResult hook(const std::string& event, const std::string& input) {
    return run({"hook", event}, input, environment);
  }
  // Flattens the activity snapshot into "tab: activity" strings so that ElementsAre can check
  // them.
  std::vector<std::string> activities() const {
    std::vector<std::string> out;
    for (const auto& turn : server->activity().snapshot()) out.push_back(turn.tab + ": " + turn.activity);
    return out;
  }

  // io and time are declared before server, so C++ destroys server first, while the pool and clock
  // it was made with still exist.
  AsioRuntime io{2};
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<LocalServer> server;
  std::map<std::string, std::string> environment;
};

// Each hook process waits for the server's reply before exiting, so activities() already reflects
// the event it posted. The tab goes from Thinking to Running command and back to Thinking, and is
// gone after Stop.
TEST_F(HookAgainstServerTest, ATurnShowsOnThePhoneWhileClaudeWorks) {
  EXPECT_EQ(hook("UserPromptSubmit", R"({"prompt":"fix the build"})").status, 0);
  EXPECT_THAT(activities(), ElementsAre("Claude: Thinking"));
  EXPECT_EQ(hook("PreToolUse", R"({"tool_name":"Bash","tool_input":{"command":"make"}})").out, "");
  EXPECT_THAT(activities(), ElementsAre("Claude: Running command"));
  hook("PostToolUse", R"({"tool_name":"Bash","tool_input":{"command":"make"}})");
  EXPECT_THAT(activities(), ElementsAre("Claude: Thinking"));
  auto stop = hook("Stop", R"({"stop_hook_active":false})");
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
  EXPECT_THAT(activities(), IsEmpty());
}

// The hook process runs on a second thread while this thread polls the server's list every 5 ms
// for up to 20 s, answers the first entry "allow", then joins. The assertions come after join,
// because a failing ASSERT returns early and destroying a joinable std::thread terminates the
// program.
TEST_F(HookAgainstServerTest, ThePhonesAllowReachesClaudeCode) {
  CliProcess process({DESKWAVE_BINARY, "hook", "PermissionRequest"}, environment);
  process.send(kBashRequest);
  CliResult result;
  std::thread waiter([&] { result = process.finish(30); });

  // Waits (bounded) for the request to be filed, then answers it as the phone would.
  std::vector<PermissionEntry> open;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open.empty() && std::chrono::steady_clock::now() < deadline) {
    open = server->permissions().list(time->clock()->now() + std::chrono::seconds(10));
    if (open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!open.empty()) server->permissions().answer(open.front().id, "allow", time->clock()->now());
  waiter.join();

  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.front().tool, "Bash");
  EXPECT_EQ(open.front().detail, "rm -rf build");
  EXPECT_EQ(open.front().target, "Claude");
  EXPECT_EQ(result.status, 0) << result.err;
  // The process's stdout must be the text permissionDecisionOutput(true) builds.
  EXPECT_EQ(result.out, permissionDecisionOutput(true));
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace deskwave::testing
