// `deskwave doctor` run as the real program in the private headless desktop
// (run_in_session.sh): its display, XTest and accessibility checks against the
// real X server and accessibility bus, and against ones that are missing.
// Every run has its own temporary home; the relay and the account service
// named are closed loopback ports, so nothing leaves this computer.

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/cli_process.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a shell command prints, without the last line end.
std::string output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string text;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DoctorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DESKWAVE_TEST_SESSION"), nullptr) << "run in run_in_session.sh"; }

  // The environment of every run: the session's own, in the temporary home,
  // with nothing forcing accessibility on and the network services closed.
  std::map<std::string, std::string> environment() const {
    const auto port = std::to_string(freeLoopbackPort());
    return {
        {"DESKWAVE_RELAY_URL", "ws://127.0.0.1:" + port},
        {"DESKWAVE_COGNITO_ENDPOINT", "http://127.0.0.1:" + port + "/"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-system-bus").string()},
        {"GSETTINGS_BACKEND", "memory"},
        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", ""},
        {"QT_ACCESSIBILITY", ""},
        {"ACCESSIBILITY_ENABLED", ""},
        {"GNOME_ACCESSIBILITY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"PATH", "/usr/bin:/bin"},
    };
  }

  void choose(const std::string& toolsJson) {
    CliProcess set({DESKWAVE_BINARY, "settings", "set", "deskwave.selectedTools", toolsJson, "--type", "list"},
                   environment());
    ASSERT_EQ(set.finish().status, 0);
  }

  CliResult doctor(const std::map<std::string, std::string>& changes = {}) {
    auto env = environment();
    for (const auto& [name, value] : changes) env[name] = value;
    CliProcess process({DESKWAVE_BINARY, "doctor"}, env);
    auto result = process.finish(120);
    EXPECT_EQ(result.err, "");
    return result;
  }

  TempHome home;
};

TEST_F(DoctorSessionTest, TheRunningDesktopPassesItsChecks) {
  choose(R"(["Cursor"])");
  const auto r = doctor();
  const auto lines = linesOf(r.out);
  EXPECT_THAT(lines, Contains("ok    Display: X11 (" + std::string(std::getenv("DISPLAY")) + ")"));
  EXPECT_THAT(lines, Contains(StartsWith("ok    XTest: available")));
  EXPECT_THAT(lines, Contains("ok    Accessibility bus: running"));
  // The accessibility bus's own switch, as the bus itself reports it.
  const bool busEnabled = output(
                              "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                              "org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled") == "(<true>,)";
  EXPECT_THAT(lines, Contains(StartsWith(busEnabled ? "ok    Accessibility for GTK/GNOME applications: on"
                                                    : "warn  Accessibility for GTK/GNOME applications: off")));
  // The relay and the account service are closed ports: those fail, and so the command.
  EXPECT_THAT(lines, Contains(StartsWith("FAIL  Relay: ")));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DoctorSessionTest, EachAccessibilitySwitchIsSeen) {
  choose(R"(["Cursor"])");
  // GNOME's switch from a settings file in the temporary home, the others from the environment.
  const auto keyfile = home.path() / ".config" / "glib-2.0" / "settings" / "keyfile";
  std::filesystem::create_directories(keyfile.parent_path());
  std::ofstream(keyfile) << "[org/gnome/desktop/interface]\ntoolkit-accessibility=true\n";
  const auto lines = linesOf(
      doctor(
          {{"GSETTINGS_BACKEND", "keyfile"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"ACCESSIBILITY_ENABLED", "1"}})
          .out);
  EXPECT_THAT(lines, Contains("ok    Accessibility for GTK/GNOME applications: on (toolkit-accessibility)"));
  EXPECT_THAT(lines, Contains("ok    Accessibility for Qt applications: on (QT_LINUX_ACCESSIBILITY_ALWAYS_ON)"));
  EXPECT_THAT(lines, Contains(StartsWith("ok    Accessibility for Chromium/Electron applications: on")));
}

TEST_F(DoctorSessionTest, SwitchesOffFailCursorButNotAgentsInTmux) {
  // The accessibility bus reached directly, without the session bus that
  // carries its IsEnabled switch: every switch reads as off.
  const auto address = output(
      "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress "
      "| sed -e \"s/^('//\" -e \"s/',)$//\"");
  ASSERT_THAT(address, StartsWith("unix:"));
  const std::map<std::string, std::string> offSwitches{
      {"AT_SPI_BUS_ADDRESS", address},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-session-bus").string()},
  };
  choose(R"(["Cursor"])");
  auto lines = linesOf(doctor(offSwitches).out);
  EXPECT_THAT(lines, Contains("ok    Accessibility bus: running"));
  EXPECT_THAT(lines,
              Contains(StartsWith("FAIL  Accessibility for Chromium/Electron applications (Cursor): off — start")));
  EXPECT_THAT(lines, Contains(StartsWith("warn  Accessibility for GTK/GNOME applications: off — ")));

  choose(R"(["Codex"])");
  lines = linesOf(doctor(offSwitches).out);
  EXPECT_THAT(lines, Contains("--    Accessibility for Chromium/Electron applications (Cursor): off (not needed for "
                              "the chosen tools)"));
}

TEST_F(DoctorSessionTest, AMissingAccessibilityBusOrDisplayIsReported) {
  choose(R"(["Cursor"])");
  const auto nowhere = "unix:path=" + (home.path() / "nothing-here").string();
  auto r = doctor({{"AT_SPI_BUS_ADDRESS", nowhere}, {"DBUS_SESSION_BUS_ADDRESS", nowhere}});
  EXPECT_THAT(linesOf(r.out), Contains(AllOf(StartsWith("FAIL  Accessibility bus: not running ("),
                                             HasSubstr(" — install at-spi2-core and log in again"))));

  r = doctor({{"DISPLAY", ":4711"}});
  EXPECT_THAT(linesOf(r.out), Contains(StartsWith("FAIL  Display: X11 (:4711) does not answer: ")));
  EXPECT_THAT(linesOf(r.out), Contains("--    XTest: not checked (no X display)"));

  r = doctor({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-9"}});
  EXPECT_THAT(linesOf(r.out), Contains(StartsWith("FAIL  Display: Wayland (wayland-9) without XWayland — ")));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DoctorSessionTest, AnXServerWithoutXTestIsReported) {
  // A second X server of its own, without the extension; it prints its display number.
  ChildProcess xvfb(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  const auto number = xvfb.nextLine(60);
  ASSERT_TRUE(number) << "Xvfb did not start";
  const std::string display = ":" + *number;

  choose(R"(["Cursor"])");
  auto lines = linesOf(doctor({{"DISPLAY", display}}).out);
  EXPECT_THAT(lines, Contains("ok    Display: X11 (" + display + ")"));
  EXPECT_THAT(lines, Contains(StartsWith("FAIL  XTest: not available: ")));

  choose(R"(["Codex"])");
  lines = linesOf(doctor({{"DISPLAY", display}}).out);
  EXPECT_THAT(lines, Contains(StartsWith("--    XTest: not available: ")));
}

}  // namespace
}  // namespace deskwave::testing
