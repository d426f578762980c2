#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace deskwave::testing {

// One headless Chromium page at a phone's screen size (390×844 CSS pixels,
// twice as many device pixels, touch), driven through browser_driver.mjs (Node
// and playwright-core) one command at a time. The driver's output (the page's
// console, errors, failed requests) goes to a log file that log() returns.
// Destroying it ends the driver's input, which stops Chromium and everything it
// started; a driver that does not end in time is killed.
class BrowserDriver {
 public:
  // What a command gave: its value, or why it failed (with the page's latest
  // log lines).
  struct Result {
    bool ok = false;
    nlohmann::json value;
    std::string error;
    explicit operator bool() const { return ok; }
  };

  // Why the browser tests cannot run here (Chromium or playwright-core not
  // installed), or nullopt when they can.
  static std::optional<std::string> missingTools();

  explicit BrowserDriver(std::filesystem::path logFile);
  ~BrowserDriver();
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  // Whether the browser started; else log() says why.
  bool started() const { return started_; }
  // The Chromium process the driver started (0 when unknown).
  pid_t browserPid() const { return browserPid_; }
  pid_t driverPid() const { return pid_; }

  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout{10000};

  Result open(const std::string& url, Timeout timeout = kDefaultTimeout);
  Result reload(Timeout timeout = kDefaultTimeout);
  Result click(const std::string& selector, Timeout timeout = kDefaultTimeout);
  Result fill(const std::string& selector, const std::string& text, Timeout timeout = kDefaultTimeout);
  // What waitFor waits for: the first element matching the selector (and
  // containing the text, when one is given) shown, only in the page, or none.
  enum class Until { visible, attached, detached };
  // Until that holds; the element's text for `visible` and `attached`.
  Result waitFor(const std::string& selector, const std::string& text = "", Timeout timeout = kDefaultTimeout,
                 Until until = Until::visible);
  // The text of the first element matching `selector`.
  Result text(const std::string& selector, Timeout timeout = kDefaultTimeout);
  // How many elements match `selector` now.
  Result count(const std::string& selector);
  Result screenshot(const std::filesystem::path& file, Timeout timeout = kDefaultTimeout);
  // A JavaScript expression evaluated in the page (for diagnostics).
  Result evaluate(const std::string& expression, Timeout timeout = kDefaultTimeout);
  Result setOffline(bool offline);

  // Ends the driver with `signal` and waits for it (within 15 s, else SIGKILL).
  void stop(int signal);
  std::string log() const;

 private:
  Result command(nlohmann::json command, Timeout timeout);
  std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);
  void waitForExit(std::chrono::milliseconds timeout);

  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool started_ = false;
  pid_t browserPid_ = 0;
  long nextId_ = 1;
};

}  // namespace deskwave::testing
