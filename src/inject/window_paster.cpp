#include "inject/window_paster.h"

#include <algorithm>
#include <chrono>

#include "inject/app_lookup.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

// Generic path: offsets of each step from the one before.
constexpr double kFocusDelay = 0.6;
constexpr double kPasteDelay = 0.15;
constexpr double kReturnDelay = 0.35;
constexpr double kFirstCheckDelay = 0.7;
constexpr double kSecondCheckDelay = 0.6;
// A web application's page, asked for, is looked for again this often, this many times.
constexpr double kPageWaitDelay = 0.5;
constexpr int kPageWaits = 6;
// Cursor path.
constexpr double kCursorPasteDelay = 0.6;
constexpr double kCursorReturnDelay = 0.12;
// Image path: first image, gap between images, gap after the text.
constexpr double kImageStart = 0.6;
constexpr double kImageGap = 0.5;
constexpr double kTextGap = 0.3;
// Claude's own prompts and questions.
constexpr double kClaudeAnswerDelay = 0.5;
constexpr double kClaudeFieldDelay = 0.6;
constexpr double kClaudeTypeDelay = 0.25;
constexpr double kClaudeSubmitDelay = 0.4;
constexpr double kClaudeButtonDelay = 0.6;

constexpr std::size_t kPromptProbe = 24;  // characters of the prompt looked for in the composer

// What turns the desktop's accessibility on, so that the pipeline can type
// (the README has the switches each kind of application needs as well).
constexpr const char* kAccessibilityCommand = "gsettings set org.gnome.desktop.interface toolkit-accessibility true";

// What turns on the accessibility of an application built with `toolkit`.
std::string accessibilityAdvice(const std::string& toolkit, const std::string& name) {
  const auto kind = lowercased(toolkit);
  if (isWebToolkit(toolkit))
    return "To let Deskwave type into it, start " + name +
           " again with --force-renderer-accessibility and ACCESSIBILITY_ENABLED=1 in its environment.";
  if (kind.find("gtk") != std::string::npos || kind.find("gail") != std::string::npos)
    return std::string("To let Deskwave type into it, turn accessibility on (") + kAccessibilityCommand +
           ") and start " + name + " again.";
  if (kind.find("qt") != std::string::npos)
    return "To let Deskwave type into it, start " + name + " with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 set.";
  return std::string("To let Deskwave type into it, turn accessibility on (") + kAccessibilityCommand + ") and start " +
         name + " again; Chromium and Electron applications need ACCESSIBILITY_ENABLED=1 in their environment.";
}

}  // namespace

std::shared_ptr<WindowPaster> WindowPaster::create(Runtime runtime, std::shared_ptr<Desktop> desktop,
                                                   std::shared_ptr<DebugLog> log, WatcherFactory makeWatcher) {
  return std::shared_ptr<WindowPaster>(
      new WindowPaster(std::move(runtime), std::move(desktop), std::move(log), std::move(makeWatcher)));
}

WindowPaster::WindowPaster(Runtime runtime, std::shared_ptr<Desktop> desktop, std::shared_ptr<DebugLog> log,
                           WatcherFactory makeWatcher)
    : runtime_(std::move(runtime)), desktop_(std::move(desktop)), log_(std::move(log)),
      makeWatcher_(std::move(makeWatcher)), actions_(desktop_, log_) {
  // Without the permission, ask the system to prompt the user once.
  if (!desktop_->isTrusted()) desktop_->promptForTrust();
}

void WindowPaster::onMain(std::function<void(WindowPaster&)> step) {
  runtime_.main->post([weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

MonoTime WindowPaster::now() const { return runtime_.clock->monotonic(); }

void WindowPaster::after(MonoTime from, double delaySeconds, std::function<void(WindowPaster&, MonoTime)> step) {
  const auto delay = std::chrono::round<MonoTime::duration>(Seconds(delaySeconds));
  const auto current = now();
  // A step whose work took longer than the delay after it still gets the
  // whole delay, counted from its end, to take effect in the window.
  const auto due = from + delay > current ? from + delay : current + delay;
  const auto wait = Seconds(due - current);
  runtime_.main->postAfter(wait, [weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self, self->now());
  });
}

template <class Result>
void WindowPaster::offMain(std::function<Result()> work, std::function<void(WindowPaster&, const Result&)> then) {
  const auto delivery = current_;
  runtime_.userInitiated->post(
      [weak = weak_from_this(), main = runtime_.main, delivery, work = std::move(work), then = std::move(then)] {
        auto result = work();
        main->post([weak, delivery, then, result = std::move(result)] {
          auto self = weak.lock();
          // A delivery given up on meanwhile does not go on with its steps.
          if (!self || !self->delivering_ || self->current_ != delivery) return;
          then(*self, result);
        });
      });
}

// ---- The delivery queue ----

void WindowPaster::enqueue(std::string target, double bound, Steps steps) {
  onMain([target = std::move(target), bound, steps = std::move(steps)](WindowPaster& self) mutable {
    self.queue_.push_back(Delivery{std::move(target), self.runtime_.clock->now(), bound, std::move(steps)});
    self.startNext();
    self.reportWaiting();
  });
}

void WindowPaster::startNext() {
  if (delivering_ || queue_.empty()) return;
  auto delivery = std::move(queue_.front());
  queue_.pop_front();
  delivering_ = true;
  const auto number = ++current_;
  const std::weak_ptr<WindowPaster> weak = weak_from_this();
  bound_ = runtime_.main->postAfter(Seconds(delivery.bound), [weak, number] {
    auto self = weak.lock();
    if (!self || !self->delivering_ || self->current_ != number) return;
    self->log_->log(LogCategory::paste, "a delivery did not end in time \u2014 going on with the next one");
    self->finish(number);
  });
  reportWaiting();
  delivery.steps(*this, [weak, number] {
    if (auto self = weak.lock()) self->finish(number);
  });
}

void WindowPaster::finish(std::uint64_t delivery) {
  if (!delivering_ || delivery != current_) return;  // already ended, or given up on
  delivering_ = false;
  bound_.cancel();
  // In a task of its own: a delivery that ends at once does not start the
  // next one inside its own call.
  onMain([](WindowPaster& self) { self.startNext(); });
}

void WindowPaster::reportWaiting() {
  std::map<std::string, WallTime> waiting;
  for (const auto& delivery : queue_)
    if (!delivery.target.empty()) waiting.try_emplace(delivery.target, delivery.queuedAt);
  if (waiting == reportedWaiting_) return;
  reportedWaiting_ = waiting;
  if (auto hook = onWaiting) hook(waiting);
}

// ---- Entry points ----

void WindowPaster::takeKeyboardTurn(std::function<void(std::function<void()> endTurn)> turn) {
  enqueue({}, kDeliveryBound, [turn = std::move(turn)](WindowPaster&, const Done& done) { turn(done); });
}

void WindowPaster::pasteToCursor(const std::string& text, const std::string& target) {
  enqueue(target, kDeliveryBound,
          [text, target](WindowPaster& self, const Done& done) { self.pasteOnMain(text, target, done); });
}

void WindowPaster::pasteToClaude(const std::string& text, const std::string& target) {
  enqueue(target, kDeliveryBound,
          [text, target](WindowPaster& self, const Done& done) { self.pasteToApp(text, "claude", target, done); });
}

void WindowPaster::pasteGeneric(const std::string& text, const std::string& target) {
  enqueue(target, kDeliveryBound,
          [text, target](WindowPaster& self, const Done& done) { self.pasteToApp(text, target, target, done); });
}

void WindowPaster::pasteImages(const std::vector<std::filesystem::path>& files, const std::string& text,
                               const std::string& target) {
  enqueue(target, kDeliveryBound + kImageGap * static_cast<double>(files.size()),
          [files, text, target](WindowPaster& self, const Done& done) {
            self.pasteImagesOnMain(files, text, target, done);
          });
}

void WindowPaster::putTextOnClipboard(const std::string& text) {
  desktop_->clearClipboard();
  desktop_->setClipboardText(text);
}

void WindowPaster::pasteOwnText(const std::string& text) {
  // Something else may have replaced the clipboard meanwhile: put this
  // timeline's own text back, so each prompt is typed once and none is lost.
  // Writing is cheaper than asking: reading may wait on another application.
  putTextOnClipboard(text);
  desktop_->postKey(Key::V, true);
}

void WindowPaster::pasteOnMain(const std::string& text, const std::string& target, const Done& done) {
  putTextOnClipboard(text);
  const auto cursor = findCursor(desktop_->runningApplications());
  if (!cursor) {
    lastPasteHint.set("Cursor is not running.");
    done();
    return;
  }
  const auto pid = cursor->pid;
  desktop_->activate(*cursor);
  const bool trusted = desktop_->isTrusted();
  log_->log(LogCategory::paste, std::string("Accessibility granted = ") + (trusted ? "true" : "false") +
                                    ", Cursor pid=" + std::to_string(pid));
  if (!trusted) {
    log_->log(LogCategory::paste,
              "\u274C Accessibility NOT granted \u2014 message on clipboard but NOT typed into Cursor");
    lastPasteHint.set(std::string("Message copied \u2014 paste in Cursor with Ctrl+V, then Return. (Optional: for "
                                  "auto-paste, turn accessibility on: ") +
                      kAccessibilityCommand + ".)");
    startWatcher(pid, target, text);  // catches the reply once the user pastes by hand
    done();
    return;
  }
  lastPasteHint.set(std::nullopt);
  after(now(), kCursorPasteDelay, [pid, text, target, done](WindowPaster& self, MonoTime at) {
    self.log_->log(LogCategory::paste, "injecting \u2318V then Return into Cursor");
    self.pasteOwnText(text);
    self.after(at, kCursorReturnDelay, [pid, text, target, done](WindowPaster& self, MonoTime) {
      self.desktop_->postKey(Key::Return, false);
      self.startWatcher(pid, target, text);
      done();
    });
  });
}

void WindowPaster::pasteToApp(const std::string& text, const std::string& appName, const std::string& target,
                              const Done& done) {
  putTextOnClipboard(text);
  const auto app = runningApp(desktop_->runningApplications(), appName);
  if (!app) {
    lastPasteHint.set(appName + " is not running.");
    done();
    return;
  }
  const auto pid = app->pid;
  desktop_->activate(*app);
  if (!desktop_->isTrusted()) {
    lastPasteHint.set("Message copied \u2014 paste in " + (app->name.empty() ? appName : app->name) + " with Ctrl+V.");
    startWatcher(pid, target, text);
    done();
    return;
  }
  const auto name = app->name.empty() ? appName : app->name;
  after(now(), kFocusDelay, [pid, name, text, target, done](WindowPaster& self, MonoTime at) {
    self.searchComposer(pid, name, text, target, at, 0, done);
  });
}

void WindowPaster::searchComposer(std::int32_t pid, const std::string& name, const std::string& text,
                                  const std::string& target, MonoTime began, int waited, const Done& done) {
  // A search of a large window takes long: it runs off the main thread.
  offMain<ComposerSearch>(
      [desktop = desktop_, pid] { return findComposer(*desktop, pid); },
      [pid, name, text, target, began, waited, done](WindowPaster& self, const ComposerSearch& found) {
        // A web application asked for its page (findComposer does) builds it
        // in a moment: it is looked for again for a while.
        if (!found.composer && found.onBus && !found.windowContents && isWebToolkit(found.toolkit) &&
            waited < kPageWaits) {
          if (waited == 0)
            self.log_->log(LogCategory::paste, "waiting for " + name + " to show its page to accessibility");
          self.after(self.now(), kPageWaitDelay,
                     [pid, name, text, target, waited, done](WindowPaster& self, MonoTime at) {
                       self.searchComposer(pid, name, text, target, at, waited + 1, done);
                     });
          return;
        }
        self.actions_.useComposer(found);
        if (!found.composer) {
          self.reportNoComposer(name, found);
          self.startWatcher(pid, target, text);  // catches the reply once the user pastes by hand
          done();
          return;
        }
        self.lastPasteHint.set(std::nullopt);
        self.typeIntoComposer(pid, name, text, target, began, done);
      });
}

void WindowPaster::typeIntoComposer(std::int32_t pid, const std::string& name, const std::string& text,
                                    const std::string& target, MonoTime focusedAt, const Done& done) {
  after(focusedAt, kPasteDelay, [pid, name, text, target, done](WindowPaster& self, MonoTime at) {
    self.desktop_->postKey(Key::A, true);  // the pasted prompt replaces whatever the composer held
    self.pasteOwnText(text);
    self.after(at, kReturnDelay, [pid, name, text, target, done](WindowPaster& self, MonoTime at) {
      self.desktop_->postKey(Key::Return, false);
      self.startWatcher(pid, target, text);
      self.after(at, kFirstCheckDelay,
                 [name, text, done](WindowPaster& self, MonoTime at) { self.submitCheck(name, text, 1, at, done); });
    });
  });
}

void WindowPaster::reportNoComposer(const std::string& name, const ComposerSearch& found) {
  const std::string onClipboard = " \u2014 the prompt is on the clipboard";
  if (!found.onBus) {
    log_->log(LogCategory::paste, "\u26A0\uFE0F " + name + " is not on the accessibility bus" + onClipboard);
    lastPasteHint.set(name + " cannot be reached through accessibility" + onClipboard +
                      ": paste it there with Ctrl+V. " + accessibilityAdvice(found.toolkit, name));
  } else if (!found.windowContents) {
    log_->log(LogCategory::paste, "\u26A0\uFE0F " + name +
                                      " shows only its window frame to accessibility (its accessibility is off)" +
                                      onClipboard);
    lastPasteHint.set(name + " shows nothing inside its window to accessibility" + onClipboard +
                      ": paste it there with Ctrl+V. " + accessibilityAdvice(found.toolkit, name));
  } else {
    const auto looked = std::to_string(found.looked);
    log_->log(LogCategory::paste,
              "\u26A0\uFE0F no text input found in " + name + " (" + looked + " elements looked at)" + onClipboard);
    lastPasteHint.set("Couldn't find where to type in " + name + " (" + looked + " elements looked at)" + onClipboard +
                      ": click its message box, paste with Ctrl+V and press Return.");
  }
}

bool WindowPaster::promptStillInComposer(const std::string& text) {
  const auto composer = actions_.composerText();
  if (composer.empty()) return false;  // an empty composer means the prompt went out
  return composer.find(graphemePrefix(text, kPromptProbe)) != std::string::npos;
}

void WindowPaster::submitCheck(const std::string& name, const std::string& text, int attempt, MonoTime at,
                               const Done& done) {
  if (!promptStillInComposer(text)) {
    done();
    return;
  }
  if (attempt == 1) {
    log_->log(LogCategory::paste, "Return didn't submit \u2014 trying \u2318\u21A9");
    desktop_->postKey(Key::Return, true);
    after(at, kSecondCheckDelay,
          [name, text, done](WindowPaster& self, MonoTime at) { self.submitCheck(name, text, 2, at, done); });
  } else if (attempt == 2) {
    log_->log(LogCategory::paste, "\u2318\u21A9 didn't submit \u2014 pressing Send button");
    // Only the composer's own window is searched, off the main thread.
    offMain<UiElement>([desktop = desktop_, window = actions_.composerWindow(),
                        composer = actions_.composer()] { return findSendButton(*desktop, window, composer); },
                       [name, text, done, at](WindowPaster& self, const UiElement& button) {
                         if (button) self.desktop_->press(button);
                         self.after(at, kSecondCheckDelay, [name, text, done](WindowPaster& self, MonoTime at) {
                           self.submitCheck(name, text, 3, at, done);
                         });
                       });
  } else {
    log_->log(LogCategory::paste, "\u26A0\uFE0F the prompt is still in " + name +
                                      "'s message box after Return, Ctrl+Return and its Send button");
    lastPasteHint.set("The prompt is still in " + name + "'s message box: send it there yourself.");
    done();
  }
}

void WindowPaster::pasteImagesOnMain(const std::vector<std::filesystem::path>& files, const std::string& text,
                                     const std::string& target, const Done& done) {
  const auto name = lowercased(target) == "code" ? std::string("claude") : target;
  const auto app = runningApp(desktop_->runningApplications(), name);
  if (!app) {
    lastPasteHint.set(target + " is not running.");
    done();
    return;
  }
  desktop_->activate(*app);
  if (!desktop_->isTrusted()) {
    lastPasteHint.set(std::string("Turn accessibility on to auto-paste images: ") + kAccessibilityCommand + ".");
    done();
    return;
  }
  const auto start = now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    after(start, kImageStart + kImageGap * static_cast<double>(i), [file = files[i]](WindowPaster& self, MonoTime) {
      const auto image = self.desktop_->loadImage(file);
      if (!image) return;  // unreadable: skipped, later steps keep their times
      self.desktop_->clearClipboard();
      self.desktop_->setClipboardImage(*image);
      self.desktop_->postKey(Key::V, true);
    });
  }
  double at = kImageStart + kImageGap * static_cast<double>(files.size());
  if (!text.empty()) {
    after(start, at, [text](WindowPaster& self, MonoTime) {
      self.putTextOnClipboard(text);
      self.desktop_->postKey(Key::V, true);
    });
    at += kTextGap;
  }
  // The last step, later than every one above.
  after(start, at, [done](WindowPaster& self, MonoTime) {
    self.desktop_->postKey(Key::Return, false);
    done();
  });
}

// ---- Watchers ----

std::shared_ptr<ResponseWatcher> WindowPaster::activeWatcher() const {
  return watchers_.empty() ? nullptr : watchers_.back().watcher;
}

std::vector<std::shared_ptr<ResponseWatcher>> WindowPaster::watchers() const {
  std::vector<std::shared_ptr<ResponseWatcher>> out;
  out.reserve(watchers_.size());
  for (const auto& w : watchers_) out.push_back(w.watcher);
  return out;
}

bool WindowPaster::watching(const std::string& target) const {
  return std::any_of(watchers_.begin(), watchers_.end(),
                     [&](const Watched& w) { return w.watcher->target() == target && w.watcher->active(); });
}

void WindowPaster::startWatcher(std::int32_t pid, const std::string& target, const std::string& text) {
  // Watchers of other windows go on: their prompts are still being answered.
  // One in the same window reads its reply above this newer prompt; one that
  // cannot (Cursor's own readers) is replaced, so that it does not deliver
  // this prompt's reply as its own. Ended ones are let go.
  std::erase_if(watchers_, [pid, &text](const Watched& w) {
    if (w.watcher->active() && (w.pid != pid || w.watcher->followedBy(text))) return false;
    w.watcher->stop();
    return true;
  });
  auto watcher = makeWatcher_(pid, target, text);
  const std::weak_ptr<WindowPaster> weak = weak_from_this();
  watcher->onResponse = [weak, target](const std::string&, const std::string& reply) {
    auto self = weak.lock();
    if (self && self->onResponse) self->onResponse(target, reply);
  };
  watcher->onPartial = [weak, target](const std::string& partial) {
    auto self = weak.lock();
    if (self && self->onPartial) self->onPartial(target, partial);
  };
  watchers_.push_back(Watched{pid, watcher});
  watcher->start();
}

std::optional<RunningApplication> WindowPaster::claudeApp() {
  return runningApp(desktop_->runningApplications(), "claude");
}

void WindowPaster::answerClaudePrompt(const std::string& decision) {
  enqueue({}, kDeliveryBound, [decision](WindowPaster& self, const Done& done) {
    const auto app = self.claudeApp();
    if (!app) return done();
    self.desktop_->activate(*app);
    if (!self.desktop_->isTrusted()) return done();
    self.after(self.now(), kClaudeAnswerDelay, [decision, done](WindowPaster& self, MonoTime) {
      if (decision == "allow") self.desktop_->postKey(Key::Return, true);
      else self.desktop_->postKey(Key::Escape, false);
      done();
    });
  });
}

void WindowPaster::answerClaudeQuestionOther(const std::string& text) {
  enqueue({}, kDeliveryBound, [text](WindowPaster& self, const Done& done) {
    const auto app = self.claudeApp();
    if (!app) return done();
    const auto pid = app->pid;
    self.desktop_->activate(*app);
    self.putTextOnClipboard(text);
    self.after(self.now(), kClaudeFieldDelay, [pid, text, done](WindowPaster& self, MonoTime at) {
      self.actions_.focusFieldWithPlaceholder(pid, "answer");
      self.after(at, kClaudeTypeDelay, [pid, text, done](WindowPaster& self, MonoTime at) {
        self.desktop_->postKey(Key::A, true);
        self.pasteOwnText(text);
        self.after(at, kClaudeSubmitDelay, [pid, done](WindowPaster& self, MonoTime) {
          self.actions_.pressButton(pid, "Submit");
          done();
        });
      });
    });
  });
}

void WindowPaster::pressClaudeButton(const std::string& title) {
  enqueue({}, kDeliveryBound, [title](WindowPaster& self, const Done& done) {
    const auto app = self.claudeApp();
    if (!app) return done();
    const auto pid = app->pid;
    self.desktop_->activate(*app);
    self.after(self.now(), kClaudeButtonDelay, [pid, title, done](WindowPaster& self, MonoTime) {
      self.actions_.pressButton(pid, title);
      done();
    });
  });
}

}  // namespace deskwave
