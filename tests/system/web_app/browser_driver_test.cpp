// The browser driver itself, against a small page served on loopback: the
// phone-sized page, each command, failures that carry the page's log, and
// Chromium stopped with the driver.

#include "system/web_app/browser_driver.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace deskwave::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fields of /proc/PID/stat after the command name: state, parent, group, ….
std::vector<std::string> statFields(const std::string& pid) {
  // The command name in parentheses may hold spaces or ')', so fields are split after the last
  // ')'. A process that is gone gives no fields.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  // fields[0] is the state, fields[1] the parent pid, fields[2] the process group.
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Whether `pid` runs; an ended process not yet reaped (a zombie) does not.
bool running(pid_t pid) {
  const auto fields = statFields(std::to_string(pid));
  // Z and X are the states of an ended process; no fields means no /proc entry at all.
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// The running processes of process group `group`.
std::vector<std::string> runningInGroup(pid_t group) {
  std::vector<std::string> found;
  // Checks every numeric /proc entry. The tests pass the browser's pid as the group, because the
  // browser leads a group of its own.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = statFields(name);
    if (fields.size() > 2 && fields[2] == std::to_string(group) && fields[0] != "Z" && fields[0] != "X")
      found.push_back(name);
  }
  return found;
}

// The width and height of a PNG file, from its header.
std::pair<int, int> pngSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // A file shorter than 24 bytes, or one without "PNG" in bytes 1–3, gives {0, 0}.
  if (!in || header[1] != 'P' || header[2] != 'N' || header[3] != 'G') return {0, 0};
  // Width and height are the big-endian words at offsets 16 and 20 of the IHDR chunk; 780 is
  // stored as 00 00 03 0C.
  const auto be32 = [&](int at) {
    return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
  };
  return {be32(16), be32(20)};
}

class BrowserDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = BrowserDriver::missingTools()) GTEST_SKIP() << *missing;
    server_ =
        std::make_unique<ListeningProcess>(std::vector<std::string>{DESKWAVE_PAGE_SERVER, DESKWAVE_WEB_APP_TEST_DIR});
    // A port of 0 means the page server is not listening; its first line of output says why.
    ASSERT_NE(server_->port(), 0) << server_->firstLine();
    page = "http://127.0.0.1:" + std::to_string(server_->port()) + "/driver_page.html";
  }

  TempHome home;
  std::string page;

 private:
  std::unique_ptr<ListeningProcess> server_;
};

TEST_F(BrowserDriverTest, DrivesAPhoneSizedPage) {
  BrowserDriver driver(home.path() / "browser.log");
  ASSERT_TRUE(driver.started()) << driver.log();

  ASSERT_TRUE(driver.open(page)) << driver.log();
  EXPECT_EQ(driver.text("#screen").value, "390x844@2 touch=true");
  EXPECT_EQ(driver.evaluate("document.title").value, "Driver check");

  ASSERT_TRUE(driver.fill("#name", "Ada <b>Lovelace</b>"));
  ASSERT_TRUE(driver.click("#greet"));
  ASSERT_TRUE(driver.fill("#name", "Grace"));
  ASSERT_TRUE(driver.click("#greet"));
  const auto greeted = driver.waitFor(".greeting", "Grace");
  ASSERT_TRUE(greeted) << greeted.error;
  EXPECT_EQ(greeted.value, "Hello Grace");
  // text() answers with the first match, the earlier greeting, and the markup stays literal text.
  EXPECT_EQ(driver.text(".greeting").value, "Hello Ada <b>Lovelace</b>") << "the first match, its text as typed";
  EXPECT_EQ(driver.count(".greeting").value, 2);
  EXPECT_EQ(driver.count(".absent").value, 0);

  const auto shot = home.path() / "page.png";
  ASSERT_TRUE(driver.screenshot(shot));
  EXPECT_EQ(pngSize(shot), std::make_pair(780, 1688)) << "390×844 at two device pixels each";

  // Offline, the page's requests fail; back online they go through again.
  ASSERT_TRUE(driver.setOffline(true));
  ASSERT_TRUE(driver.click("#fetch"));
  EXPECT_TRUE(driver.waitFor("#net", "fetch failed")) << driver.log();
  ASSERT_TRUE(driver.setOffline(false));
  ASSERT_TRUE(driver.click("#fetch"));
  EXPECT_TRUE(driver.waitFor("#net", "fetched 200")) << driver.log();

  // Reloading starts the page afresh.
  ASSERT_TRUE(driver.reload());
  // A detached wait succeeds once no .greeting is left.
  EXPECT_TRUE(driver.waitFor(".greeting", "", 5s, BrowserDriver::Until::detached));
  EXPECT_EQ(driver.count(".greeting").value, 0);
}

TEST_F(BrowserDriverTest, AFailureSaysWhyWithThePagesLogAndTheNextCommandStillWorks) {
  BrowserDriver driver(home.path() / "browser.log");
  ASSERT_TRUE(driver.started()) << driver.log();
  ASSERT_TRUE(driver.open(page));
  ASSERT_TRUE(driver.fill("#name", "Ada"));
  ASSERT_TRUE(driver.click("#greet"));

  // A 300 ms time-out makes the wait fail quickly; the error carries the console line the click
  // produced.
  const auto missing = driver.waitFor("#never-there", "", 300ms);
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("waitFor"));
  EXPECT_THAT(missing.error, HasSubstr("Timeout"));
  EXPECT_THAT(missing.error, HasSubstr("console.log: greeted Ada")) << "the page's console comes with the failure";

  const auto thrown = driver.evaluate("(() => { throw new Error('boom in page'); })()");
  EXPECT_FALSE(thrown.ok);
  EXPECT_THAT(thrown.error, HasSubstr("boom in page"));
  // An empty selector fails in the driver; the driver keeps running.
  EXPECT_FALSE(driver.click("", 300ms).ok);
  EXPECT_FALSE(driver.open("http://127.0.0.1:9/", 5s).ok) << "a port the browser refuses";

  const auto reopened = driver.open(page);
  EXPECT_TRUE(reopened) << "the driver carries on after failures: " << reopened.error;
  EXPECT_THAT(driver.log(), HasSubstr("console.log: greeted Ada")) << "the log file keeps every line";
}

TEST_F(BrowserDriverTest, ChromiumStopsWithTheDriver) {
  // Ending its input (the driver's normal end) and a termination signal both
  // stop the browser and every process it started.
  for (const int signal : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == 0 ? "input closed" : strsignal(signal));
    auto driver = std::make_unique<BrowserDriver>(home.path() / "browser.log");
    ASSERT_TRUE(driver->started()) << driver->log();
    ASSERT_TRUE(driver->open(page));
    const pid_t browser = driver->browserPid();
    ASSERT_GT(browser, 0);
    ASSERT_TRUE(running(browser));
    // Read before reset, because the driver object is gone afterwards.
    const pid_t node = driver->driverPid();
    if (signal != 0) driver->stop(signal);
    driver.reset();
    EXPECT_FALSE(running(node));
    EXPECT_FALSE(running(browser)) << "Chromium outlived its driver";
    EXPECT_THAT(runningInGroup(browser), ::testing::IsEmpty()) << "processes of Chromium's group are left";
  }
}

}  // namespace
}  // namespace deskwave::testing
