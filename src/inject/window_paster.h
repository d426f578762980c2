#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/response_watcher.h"
#include "inject/accessibility_actions.h"
#include "platform/desktop/desktop.h"
#include "platform/log/debug_log.h"
#include "platform/runtime/observable.h"
#include "platform/runtime/runtime.h"

namespace deskwave {

// Puts prompts from the phone into target applications (Cursor, Claude, any
// other), submits them, and starts the watcher that finds the reply; pastes
// images; answers Claude's on-screen permission prompts and questions. Entry
// points may be called from any thread: the work runs on the main thread,
// with every delay a one-shot timer there. When a prompt cannot be typed it
// stays on the clipboard and `lastPasteHint` tells the user what to do.
//
// Deliveries form one queue, in the order the entry points were called: the
// whole timeline of one (clipboard, activation, keystrokes, submit checks and
// their fall-backs) ends before the next one starts, so every keystroke goes to
// the window it was meant for.
class WindowPaster : public std::enable_shared_from_this<WindowPaster> {
 public:
  // A delivery that has not ended after this long (plus its images' share) is
  // given up on, so that the queue goes on; a real timeline takes a few seconds.
  static constexpr double kDeliveryBound = 30.0;

  // Makes the watcher for one prompt typed into the application `pid`.
  using WatcherFactory = std::function<std::shared_ptr<ResponseWatcher>(std::int32_t pid, const std::string& target,
                                                                        const std::string& sentPrompt)>;

  static std::shared_ptr<WindowPaster> create(Runtime runtime, std::shared_ptr<Desktop> desktop,
                                              std::shared_ptr<DebugLog> log, WatcherFactory makeWatcher);

  // Cursor: paste and Return, no composer search.
  void pasteToCursor(const std::string& text, const std::string& target);
  // The Claude application, through the generic path.
  void pasteToClaude(const std::string& text, const std::string& target);
  // The application named `target`: focus the composer, paste, submit, and
  // fall back to the modifier with Return, then to the send button.
  void pasteGeneric(const std::string& text, const std::string& target);
  // Pastes each readable image, then the text if any, then Return.
  void pasteImages(const std::vector<std::filesystem::path>& files, const std::string& text, const std::string& target);

  // "allow" accepts Claude's permission prompt; anything else dismisses it.
  void answerClaudePrompt(const std::string& decision);
  // Another program's use of the keyboard and the clipboard (typing into a
  // terminal window), queued with the deliveries: `turn` runs when the ones
  // before it are done and calls the function it is given when it is done.
  void takeKeyboardTurn(std::function<void(std::function<void()> endTurn)> turn);
  // Types free text into Claude's question and submits it.
  void answerClaudeQuestionOther(const std::string& text);
  // Presses the option button of Claude's question with this title.
  void pressClaudeButton(const std::string& title);

  // Called on the main thread with the target name given to the entry point.
  std::function<void(const std::string& target, const std::string& text)> onResponse;
  std::function<void(const std::string& target, const std::string& text)> onPartial;

  // The targets whose prompts wait behind another delivery, each with the time
  // the first of them began to wait; empty when none waits. Called on the main
  // thread whenever that changes.
  std::function<void(const std::map<std::string, WallTime>& waiting)> onWaiting;

  // The last hint for the user; absent after a Cursor paste that went through.
  Observable<std::optional<std::string>> lastPasteHint;

  // Main thread only.
  // The watcher of the prompt submitted last, if any.
  std::shared_ptr<ResponseWatcher> activeWatcher() const;
  // The watchers of the prompts submitted, oldest first: one per application,
  // and more where newer prompts were typed into a window whose watcher reads
  // the window alone.
  std::vector<std::shared_ptr<ResponseWatcher>> watchers() const;
  // True while a watcher still waits for a reply for `target`.
  bool watching(const std::string& target) const;
  AccessibilityActions& actions() { return actions_; }

 private:
  WindowPaster(Runtime runtime, std::shared_ptr<Desktop> desktop, std::shared_ptr<DebugLog> log,
               WatcherFactory makeWatcher);

  // Called once by a delivery when its last step has run.
  using Done = std::function<void()>;
  using Steps = std::function<void(WindowPaster&, Done)>;
  struct Delivery {
    std::string target;  // empty: not reported as waiting (answers to Claude)
    WallTime queuedAt;
    double bound;  // seconds
    Steps steps;
  };
  // Queues a delivery (from any thread) and starts it when those before it have ended.
  void enqueue(std::string target, double bound, Steps steps);
  void startNext();
  void finish(std::uint64_t delivery);
  void reportWaiting();

  void pasteOnMain(const std::string& text, const std::string& target, const Done& done);
  void pasteToApp(const std::string& text, const std::string& appName, const std::string& target, const Done& done);
  void pasteImagesOnMain(const std::vector<std::filesystem::path>& files, const std::string& text,
                         const std::string& target, const Done& done);
  // Looks for the composer (`waited` times already for a web page to be shown)
  // and types into it, or says why it cannot.
  void searchComposer(std::int32_t pid, const std::string& name, const std::string& text, const std::string& target,
                      MonoTime began, int waited, const Done& done);
  // Pastes into the composer just focused and submits (`focusedAt`: when its search began).
  void typeIntoComposer(std::int32_t pid, const std::string& name, const std::string& text, const std::string& target,
                        MonoTime focusedAt, const Done& done);
  // Says in the log and the hint why no composer was found.
  void reportNoComposer(const std::string& name, const ComposerSearch& found);
  // Whether the prompt went out; if not, the next fall-back (attempt 1: the
  // modifier with Return, 2: the send button), and after the last one says so.
  void submitCheck(const std::string& name, const std::string& text, int attempt, MonoTime at, const Done& done);
  bool promptStillInComposer(const std::string& text);
  void startWatcher(std::int32_t pid, const std::string& target, const std::string& text);
  std::optional<RunningApplication> claudeApp();
  void putTextOnClipboard(const std::string& text);
  // Pastes `text` with the primary modifier and V, from the clipboard.
  void pasteOwnText(const std::string& text);

  // Runs `work` on a background queue, then `then` with its result on the main
  // thread, if the pipeline exists and the delivery under way is still this one.
  template <class Result>
  void offMain(std::function<Result()> work, std::function<void(WindowPaster&, const Result&)> then);
  // Runs `step` on the main thread if the pipeline still exists.
  void onMain(std::function<void(WindowPaster&)> step);
  // The same `delaySeconds` after `from`, the moment the step before began
  // (or now, for a timeline's first step); `step` is given the moment it
  // begins. Counting from when a step began rather than from when its work
  // ended keeps the time that work takes (a search of the window, the
  // keystrokes) out of the timeline, while consecutive steps still begin at
  // least the delay apart. When the step before took longer than the delay,
  // the delay counts from now.
  void after(MonoTime from, double delaySeconds, std::function<void(WindowPaster&, MonoTime began)> step);
  MonoTime now() const;

  Runtime runtime_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<DebugLog> log_;
  WatcherFactory makeWatcher_;
  AccessibilityActions actions_;

  // Main thread only.
  std::deque<Delivery> queue_;
  bool delivering_ = false;
  std::uint64_t current_ = 0;  // the number of the delivery under way
  TaskHandle bound_;
  std::map<std::string, WallTime> reportedWaiting_;
  struct Watched {
    std::int32_t pid;
    std::shared_ptr<ResponseWatcher> watcher;
  };
  std::vector<Watched> watchers_;  // oldest first
};

}  // namespace deskwave
