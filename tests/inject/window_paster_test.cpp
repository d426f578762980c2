/*
 * Tests WindowPaster against a scripted FakeDesktop on a virtual clock. Each test adds fake apps,
 * builds the paster with makePaster, calls a delivery method and advances time. It then compares
 * the stamped desktop events from actions, what each fake app recorded as submitted, the log
 * lines, lastPasteHint and the reply watcher. Event stamps count from when the FakeDesktop was
 * made, so looped cases make a new desktop and paster for each case. The tests cover the generic
 * typing timeline and its submit fall-backs, missing composers, slow calls, the pasteToCursor and
 * image timelines, failures, the one-delivery-at-a-time queue and reply capture.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "inject/paster_fixture.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 33 characters long, which is the count the start log line reports.
constexpr const char* kLongPrompt = "please refactor the parser module";

// ---- Generic path ----

struct SubmitCase {
  std::string name;
  // How the fake composer submits: on Return, on primary+Return, or never by key, which leaves
  // only the send button.
  SubmitOn submitOn;
  std::string prompt;
  std::optional<std::string> draftAt1_5s;  // what the user types into the composer meanwhile
  // The expected desktop events, each stamped with seconds since the FakeDesktop was made.
  std::vector<std::string> actions;
  // What the fake app recorded as sent; a Return that did not submit leaves a newline behind, so a
  // prompt sent by a later fall-back ends in a newline.
  std::vector<std::string> submitted;
};

TEST_F(PasterTest, GenericPathSubmitsAndFallsBackOnlyWhileThePromptIsStillThere) {
  // The shared prefix: the composer is focused and clicked at 0.60 s, selected and pasted over at
  // 0.75 s, and Return is pressed at 1.10 s; a failed Return is followed by primary+Return at 1.80
  // s (0.70 s later) and the send button at 2.40 s (0.60 s after that).
  const std::vector<std::string> typed = {"0.60 focus composer", "0.60 click 400,830", "0.75 key primary+A",
                                          "0.75 key primary+V", "1.10 key Return"};
  // Builds a case's expected timeline from the shared typed prefix followed by its fall-back
  // steps.
  auto with = [&](std::vector<std::string> more) {
    auto all = typed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string p = kLongPrompt;
  // The modifier case submits at the first fall-back; with SubmitOn::Never both fall-backs are
  // needed, and the short prompt gives the same timeline as the long one.
  const std::vector<SubmitCase> cases = {
      {"Return submits", SubmitOn::Return, p, std::nullopt, typed, {p}},
      {"modifier Return submits",
       SubmitOn::PrimaryReturn,
       p,
       std::nullopt,
       with({"1.80 key primary+Return"}),
       {p + "\n"}},
      {"only the send button submits",
       SubmitOn::Never,
       p,
       std::nullopt,
       with({"1.80 key primary+Return", "2.40 press send"}),
       {p + "\n"}},
      {"a short prompt is looked for whole",
       SubmitOn::Never,
       "hi there",
       std::nullopt,
       with({"1.80 key primary+Return", "2.40 press send"}),
       {"hi there\n"}},
      {"a draft of the user's own ends the chain", SubmitOn::Never, p, "my own draft", typed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);  // stamps count from here
    auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, c.submitOn);
    // The paster is rebuilt for each case so that it drives the new desktop rather than the
    // previous case's.
    makePaster();
    paster->pasteGeneric(c.prompt, "Codex");
    // The draft replaces the composer's text at 1.5 s, between Return at 1.10 s and the first
    // fall-back at 1.80 s, so no fall-back fires and nothing counts as submitted.
    if (c.draftAt1_5s)
      runtime.main->postAfter(Seconds(1.5), [codex, draft = *c.draftAt1_5s] { codex->composer->value = draft; });
    // Five seconds covers the longest timeline, whose last step is at 2.40 s.
    time->advance(Seconds(5));
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(codex->submitted, c.submitted);
  }
}

TEST_F(PasterTest, GenericFallbacksAreLoggedAndTheWatcherStartsAfterReturn) {
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, SubmitOn::Never);
  makePaster();
  // The target is matched regardless of case: "codex" reaches the app added as "Codex", while the
  // start log line keeps the name as passed.
  paster->pasteGeneric(kLongPrompt, "codex");
  // Return is due at 1.10 s, so there is no watcher at 1.09 s and there is one 0.01 s later: it
  // starts with Return, not when typing begins.
  time->advance(Seconds(1.09));
  EXPECT_FALSE(paster->activeWatcher());
  time->advance(Seconds(0.01));
  ASSERT_TRUE(paster->activeWatcher());
  EXPECT_TRUE(paster->activeWatcher()->active());
  // pid 300 comes from the app added above, and 33 is the length of kLongPrompt.
  EXPECT_THAT(logged("\u25B6 start"), ElementsAre("\u25B6 start: target='codex' pid=300, prompt 33 chars"));
  // By 3.10 s both fall-backs (1.80 s and 2.40 s) have run and been logged.
  time->advance(Seconds(2));
  EXPECT_THAT(logged("PASTE"), ElementsAre("PASTE: Return didn't submit \u2014 trying \u2318\u21A9",
                                           "PASTE: \u2318\u21A9 didn't submit \u2014 pressing Send button"));
  // After pasting, the clipboard still holds the prompt, which the fake stores as "text:" followed
  // by the content.
  EXPECT_EQ(desktop->clipboard(), std::string("text:") + kLongPrompt);
}

// Without a composer nothing is typed: keys would land wherever focus is. The
// prompt stays on the clipboard, the log and the hint say why, and the watcher
// waits for the user to paste it.
TEST_F(PasterTest, WithoutAComposerNothingIsTypedAndTheHintSaysWhy) {
  struct Case {
    std::string name;
    // Changes the freshly added app so that it offers no composer.
    std::function<void(FakeApp&)> build;
    // The expected PASTE log lines, in order.
    std::vector<std::string> logged;
    // Only the start of the hint is compared, which leaves its tail free.
    std::string hintStart;
  };
  const std::vector<Case> cases = {
      {"not on the accessibility bus",
       [](FakeApp& app) { app.root.reset(); },
       {"PASTE: \u26A0\uFE0F Notes is not on the accessibility bus \u2014 the prompt is on the clipboard"},
       "Notes cannot be reached through accessibility \u2014 the prompt is on the clipboard: paste it there with "
       "Ctrl+V. To let Deskwave type into it, turn accessibility on (gsettings set org.gnome.desktop.interface "
       "toolkit-accessibility true) and start Notes again; Chromium and Electron applications need "
       "ACCESSIBILITY_ENABLED=1 in their environment."},
      {"a Chromium window that shows only its frame",
       [](FakeApp& app) {
         app.root->toolkit = "Chromium";
         // A Chromium toolkit whose window holds nothing inside makes the paster wait for the page
         // first, then give up within the five seconds.
         app.windows.push_back(element(Role::window, "frame"));
       },
       {"PASTE: waiting for Notes to show its page to accessibility",
        "PASTE: \u26A0\uFE0F Notes shows only its window frame to accessibility (its accessibility is off) \u2014 the "
        "prompt is on the clipboard"},
       "Notes shows nothing inside its window to accessibility \u2014 the prompt is on the clipboard: paste it there "
       "with Ctrl+V. To let Deskwave type into it, start Notes again with --force-renderer-accessibility"},
      {"a window without a text input",
       [](FakeApp& app) {
         // The window and its one static text are the 2 elements that the log and the hint count.
         auto window = element(Role::window, "notes window");
         window->add(staticText("no text fields here", 10, 10));
         app.windows.push_back(window);
       },
       {"PASTE: \u26A0\uFE0F no text input found in Notes (2 elements looked at) \u2014 the prompt is on the "
        "clipboard"},
       "Couldn't find where to type in Notes (2 elements looked at) \u2014 the prompt is on the clipboard: click its "
       "message box, paste with Ctrl+V and press Return."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);
    auto& notes = desktop->addApp({"Notes", "", "", 400});
    c.build(notes);
    makePaster();
    echoed.clear();
    paster->pasteGeneric(kLongPrompt, "notes");
    time->advance(Seconds(5));
    EXPECT_THAT(actions(), IsEmpty());
    EXPECT_EQ(logged("PASTE"), c.logged);
    // ASSERT rather than EXPECT, because the next line dereferences the hint.
    ASSERT_TRUE(paster->lastPasteHint.get());
    EXPECT_THAT(*paster->lastPasteHint.get(), StartsWith(c.hintStart));
    EXPECT_EQ(desktop->clipboard(), std::string("text:") + kLongPrompt);
    EXPECT_TRUE(paster->activeWatcher());
  }
}

// A web application on the bus builds its page's tree only once asked (the
// composer search asks): the page is looked for again until it is there.
TEST_F(PasterTest, AWebApplicationsPageIsWaitedForOnceAskedFor) {
  auto chat = addChatApp(*desktop, {"Editor", "editor.desktop", "/usr/bin/editor", 300});
  chat->app->root->toolkit = "Chromium";
  // Keeps the window's original children, composer included, so they can be put inside the
  // document later.
  const auto page = chat->window->children;
  auto document = element(Role::webArea, "document");
  // Only a menu button and an empty web area are left, so the first search finds no composer.
  chat->window->children = {element(Role::button, "menu"), document};
  makePaster();
  paster->pasteGeneric(kLongPrompt, "editor");
  time->advance(Seconds(1.5));
  // The composer search asked the toolkit to expose its tree, which the fake records in
  // treeExposed.
  EXPECT_TRUE(chat->app->root->treeExposed);
  // Still waiting at 1.5 s: no key has been pressed.
  EXPECT_THAT(actions({"key "}), IsEmpty());
  document->children = page;  // the page is there now
  // Within 3 more seconds the page is found, and the prompt is typed and sent by Return; the
  // waiting line is logged only once despite the repeated looks.
  time->advance(Seconds(3));
  EXPECT_THAT(chat->submitted, ElementsAre(kLongPrompt));
  EXPECT_THAT(logged("PASTE"), ElementsAre("PASTE: waiting for Editor to show its page to accessibility"));
}

// When every fall-back has been tried and the prompt is still in the composer,
// the log and the hint say so; a later prompt that goes through clears the hint.
TEST_F(PasterTest, APromptStillInTheComposerAfterEveryFallBackIsReported) {
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, SubmitOn::Never);
  // A send button that does nothing, so Return, primary+Return and the button all leave the prompt
  // in place.
  codex->sendButton->onPress = nullptr;
  makePaster();
  paster->pasteGeneric(kLongPrompt, "codex");
  time->advance(Seconds(5));
  EXPECT_THAT(logged("PASTE"), ElementsAre("PASTE: Return didn't submit \u2014 trying \u2318\u21A9",
                                           "PASTE: \u2318\u21A9 didn't submit \u2014 pressing Send button",
                                           "PASTE: \u26A0\uFE0F the prompt is still in Codex's message box after "
                                           "Return, Ctrl+Return and its Send button"));
  EXPECT_EQ(paster->lastPasteHint.get(), "The prompt is still in Codex's message box: send it there yourself.");
  // The button is pressed only once; nothing is retried after it.
  EXPECT_THAT(desktop->eventTexts("press"), ElementsAre("press send"));

  // Switching the same composer to submit on Return shows that a prompt that goes through clears
  // the earlier hint.
  codex->composer->submitOn = SubmitOn::Return;
  paster->pasteGeneric("a second prompt", "codex");
  time->advance(Seconds(5));
  EXPECT_EQ(paster->lastPasteHint.get(), std::nullopt);
  EXPECT_THAT(codex->submitted, ElementsAre("a second prompt"));
}

TEST_F(PasterTest, SlowStepsDoNotPushTheLaterStepsBack) {
  // A real desktop's calls take time: here 10 ms for each look at an element
  // and 10 ms after each keystroke. Each offset counts from when the step
  // before began, not from when its search of the window or its keys ended.
  const auto slow = [this](std::string_view) { time->spend(Seconds(0.01)); };
  // onCall runs on every fake desktop call with the call's name; spend moves the clock on as if
  // the call took that long.
  desktop->onCall = slow;
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, SubmitOn::PrimaryReturn);
  makePaster();
  paster->pasteGeneric(kLongPrompt, "Codex");
  time->advance(Seconds(5));
  // The search starts at 0.60 s and ends before 0.75 s, so the keys keep their 0.75 s slot.
  // primary+V lands 0.01 s after primary+A because that keystroke took 10 ms. Return still comes
  // 0.35 s after the 0.75 s step began, at 1.10 s.
  EXPECT_THAT(actions({"key "}),
              ElementsAre("0.75 key primary+A", "0.76 key primary+V", "1.10 key Return", "1.80 key primary+Return"));
  EXPECT_THAT(codex->submitted, ElementsAre(std::string(kLongPrompt) + "\n"));

  desktop = std::make_shared<FakeDesktop>(runtime.clock);  // stamps count from here
  desktop->onCall = slow;
  auto cursor = addChatApp(*desktop, {"Cursor", "", "/opt/cursor/cursor", 100, /*regular=*/false});
  makePaster();
  paster->pasteToCursor("explain this", "cursor");
  time->advance(Seconds(5));
  // On the pasteToCursor path, Return comes 0.12 s after the primary+V step began at 0.60 s,
  // unaffected by that keystroke's 10 ms.
  EXPECT_THAT(actions({"key "}), ElementsAre("0.60 key primary+V", "0.72 key Return"));
  EXPECT_THAT(cursor->submitted, ElementsAre("explain this"));

  // A search that outlasts the 0.15 s after it: the keys still wait 0.15 s
  // after it ended, for the focus and the click to take effect.
  desktop = std::make_shared<FakeDesktop>(runtime.clock);
  // A "related" call takes 0.1 s, enough to push the end of the search past 0.75 s.
  desktop->onCall = [this](std::string_view call) { time->spend(Seconds(call == "related" ? 0.1 : 0.01)); };
  codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, SubmitOn::Return);
  makePaster();
  paster->pasteGeneric(kLongPrompt, "Codex");
  time->advance(Seconds(8));
  const auto events = desktop->events();
  const auto at = [&](const std::string& what) {
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.what == what; });
    // -1 marks an event that never happened, which makes the comparisons below fail.
    return it != events.end() ? it->at : -1.0;
  };
  const double searched = at("click 400,830");
  // Shows that the search outlasted its 0.15 s slot, so the keys are scheduled from its end.
  EXPECT_GT(searched, 0.75);
  EXPECT_NEAR(at("key primary+A"), searched + 0.15, 1e-6);
  EXPECT_NEAR(at("key Return"), searched + 0.15 + 0.35, 1e-6);
  EXPECT_THAT(codex->submitted, ElementsAre(kLongPrompt));

  // A step that begins late (the main thread was busy) still leaves its whole
  // delay before the next one.
  desktop = std::make_shared<FakeDesktop>(runtime.clock);
  codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, SubmitOn::Return);
  makePaster();
  paster->pasteGeneric(kLongPrompt, "Codex");
  // At 0.74 s a task keeps the main thread busy for 0.05 s, so the 0.75 s step runs at 0.79 s, and
  // Return comes 0.35 s after that, at 1.14 s rather than 1.10 s.
  runtime.main->postAfter(Seconds(0.74), [this] { time->spend(Seconds(0.05)); });
  time->advance(Seconds(5));
  EXPECT_THAT(actions({"key "}), ElementsAre("0.79 key primary+A", "0.79 key primary+V", "1.14 key Return"));
  EXPECT_THAT(codex->submitted, ElementsAre(kLongPrompt));
}

// ---- Cursor path ----

TEST_F(PasterTest, CursorPathPastesAndReturnsWithoutLookingForTheComposer) {
  auto cursor = addChatApp(*desktop, {"Cursor", "", "/opt/cursor/cursor", 100, /*regular=*/false});
  makePaster();
  // An old hint that the new paste must clear.
  paster->lastPasteHint.set("an older hint");
  paster->pasteToCursor("explain this", "cursor");
  // By 0.71 s the hint is already cleared, but Return is due at 0.72 s, so no watcher has started
  // yet.
  time->advance(Seconds(0.71));
  EXPECT_FALSE(paster->activeWatcher());
  EXPECT_FALSE(paster->lastPasteHint.get());
  time->advance(Seconds(5));
  // There is no focus or click: the path pastes with primary+V at 0.60 s and presses Return 0.12 s
  // later.
  EXPECT_THAT(actions(), ElementsAre("0.60 key primary+V", "0.72 key Return"));
  EXPECT_THAT(desktop->eventTexts("activate"), ElementsAre("activate Cursor"));
  EXPECT_THAT(cursor->submitted, ElementsAre("explain this"));
  EXPECT_THAT(logged("PASTE"), ElementsAre("PASTE: Accessibility granted = true, Cursor pid=100",
                                           "PASTE: injecting \u2318V then Return into Cursor"));
  // The watcher exists only once Return has been pressed.
  ASSERT_TRUE(paster->activeWatcher());
  EXPECT_THAT(logged("  Capture"),
              ElementsAre("  Capture: Cursor DB + transcript (premium), Accessibility (generic backup)"));
}

// ---- Failures ----

struct FailureCase {
  std::string name;
  // Whether the only fake app is added; every other target named in these cases is never running.
  bool cursorRunning;
  // Whether the fake desktop grants accessibility trust.
  bool trusted;
  std::function<void(WindowPaster&)> send;
  std::string hint;
  // Whether a watcher is left running afterwards.
  bool watcherStarted;
};

TEST_F(PasterTest, FailuresLeaveTheTextOnTheClipboardWithAHint) {
  // Targets are matched regardless of case: "CURSOR" reaches the app, and the hint uses the app's
  // own name, whereas for a missing app the hint repeats a name instead. Only the untrusted text
  // deliveries start a watcher.
  const std::vector<FailureCase> cases = {
      {"Cursor not running", false, true, [](WindowPaster& p) { p.pasteToCursor("hi", "Cursor"); },
       "Cursor is not running.", false},
      {"app not running", true, true, [](WindowPaster& p) { p.pasteGeneric("hi", "Zed"); }, "Zed is not running.",
       false},
      {"Claude not running", true, true, [](WindowPaster& p) { p.pasteToClaude("hi", "code"); },
       "claude is not running.", false},
      {"image target not running", true, true, [](WindowPaster& p) { p.pasteImages({}, "hi", "code"); },
       "code is not running.", false},
      {"Cursor untrusted", true, false, [](WindowPaster& p) { p.pasteToCursor("hi", "Cursor"); },
       "Message copied \u2014 paste in Cursor with Ctrl+V, then Return. (Optional: for auto-paste, turn "
       "accessibility on: gsettings set org.gnome.desktop.interface toolkit-accessibility true.)",
       true},
      {"app untrusted", true, false, [](WindowPaster& p) { p.pasteGeneric("hi", "CURSOR"); },
       "Message copied \u2014 paste in Cursor with Ctrl+V.", true},
      {"images untrusted", true, false, [](WindowPaster& p) { p.pasteImages({}, "hi", "cursor"); },
       "Turn accessibility on to auto-paste images: gsettings set org.gnome.desktop.interface "
       "toolkit-accessibility true.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);
    if (c.cursorRunning) addChatApp(*desktop, {"Cursor", "cursor.desktop", "/opt/cursor/cursor", 100});
    desktop->trusted = c.trusted;
    makePaster();
    c.send(*paster);
    time->advance(Seconds(5));
    EXPECT_EQ(paster->lastPasteHint.get(), c.hint);
    EXPECT_EQ(static_cast<bool>(paster->activeWatcher()), c.watcherStarted);
    // No case presses a key, whether the app is missing or trust is refused.
    EXPECT_THAT(actions({"key "}), IsEmpty());
    if (c.name != "images untrusted" && c.name != "image target not running") {
      EXPECT_EQ(desktop->clipboard(), "text:hi");
    }
    EXPECT_EQ(desktop->trustPrompts, c.trusted ? 0 : 1) << "asked once, when the pipeline is made";
  }
}

TEST_F(PasterTest, UntrustedCursorPasteIsLoggedAndWatchedAtOnce) {
  addChatApp(*desktop, {"Cursor", "cursor.desktop", "/opt/cursor/cursor", 100});
  desktop->trusted = false;
  makePaster();
  paster->pasteToCursor("hi", "cursor");
  time->runUntilIdle();
  EXPECT_THAT(
      logged("PASTE"),
      ElementsAre("PASTE: Accessibility granted = false, Cursor pid=100",
                  "PASTE: \u274C Accessibility NOT granted \u2014 message on clipboard but NOT typed into Cursor"));
  ASSERT_TRUE(paster->activeWatcher());
  EXPECT_TRUE(paster->activeWatcher()->active());
}

// ---- Images ----

struct ImageCase {
  std::string name;
  std::vector<std::string> files;  // "missing.png" does not exist
  std::string text;
  // The expected clipboard and key events with their stamps.
  std::vector<std::string> timeline;
};

TEST_F(PasterTest, ImagesArePastedOneByOneThenTheTextThenReturn) {
  { std::ofstream(home.path() / "a.png") << "\x89PNG"; }
  // With an image and text, the clipboard is cleared, given the image and pasted at 0.60 s, and
  // missing.png adds no events. The text follows 1.00 s later, at 1.60 s, and Return comes 0.30 s
  // after it, at 1.90 s. Text alone is pasted at 0.60 s with Return at 0.90 s; with neither, only
  // Return is pressed, at 0.60 s.
  const std::vector<ImageCase> cases = {
      {"images and text",
       {"a.png", "missing.png"},
       "see these",
       {"0.60 clipboard clear", "0.60 clipboard image:a.png", "0.60 key primary+V", "1.60 clipboard clear",
        "1.60 clipboard text:see these", "1.60 key primary+V", "1.90 key Return"}},
      {"text only",
       {},
       "just text",
       {"0.60 clipboard clear", "0.60 clipboard text:just text", "0.60 key primary+V", "0.90 key Return"}},
      {"nothing", {}, "", {"0.60 key Return"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);
    auto claude = addChatApp(*desktop, {"Claude", "claude.desktop", "/opt/Claude/claude", 200});
    makePaster();
    std::vector<std::filesystem::path> files;
    for (const auto& f : c.files) files.push_back(home.path() / f);
    // The target "Code" is expected to activate the chat app added above, as the activate check
    // below shows.
    paster->pasteImages(files, c.text, "Code");
    time->advance(Seconds(5));
    EXPECT_EQ(actions({"key ", "clipboard "}), c.timeline);
    EXPECT_THAT(desktop->eventTexts("activate"), ElementsAre("activate Claude"));
    EXPECT_FALSE(paster->activeWatcher()) << "no watcher for images";
  }
}

// ---- One delivery at a time ----

// "<seconds> <what>" with the time to the hundredth, as `actions` writes it.
std::string at(double seconds, const std::string& what) {
  char stamp[32];
  // For example, at(2.9, "key Return") gives "2.90 key Return"; 32 bytes hold any stamp these
  // tests produce.
  std::snprintf(stamp, sizeof stamp, "%.2f ", seconds);
  return stamp + what;
}

// The generic timeline's steps from the activation at `start` to Return, in `app`.
std::vector<std::string> typedInto(const std::string& app, double start) {
  // For typedInto("Zed", 1.80) the stamps are 2.40, 2.40, 2.55, 2.55 and 2.90, each action ending
  // in " @Zed".
  return {at(start + 0.60, "focus composer @" + app), at(start + 0.60, "click 400,830 @" + app),
          at(start + 0.75, "key primary+A @" + app), at(start + 0.75, "key primary+V @" + app),
          at(start + 1.10, "key Return @" + app)};
}

struct TwoWindowCase {
  std::string name;
  SubmitOn firstSubmitsOn;
  std::vector<std::string> fallbacks;  // of the first prompt, after its Return
  double secondStarts;                 // the second window's activation
  // What the first window records as sent; a newline is left by the Return that did not submit.
  std::string firstSubmitted;
};

// Two prompts for two windows, the second 0.2 s after the first: every step of
// the first (its submit checks and fall-backs too) comes before the second
// window is brought to the front, and each Return lands in its own window.
TEST_F(PasterTest, PromptsForTwoWindowsAreTypedOneAfterTheOther) {
  const std::string first = kLongPrompt, second = "and now write the changelog";
  // When Return submits at 1.10 s, the second activation waits for the 1.80 s check; when only the
  // send button works, it waits for the button's press at 2.40 s and the check that follows.
  const std::vector<TwoWindowCase> cases = {
      {"Return submits", SubmitOn::Return, {}, 1.80, first},
      {"only the send button submits",
       SubmitOn::Never,
       {"1.80 key primary+Return @Codex", "2.40 press send @Codex"},
       3.00,  // after the check that the send button sent it
       first + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);
    auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300}, c.firstSubmitsOn);
    auto zed = addChatApp(*desktop, {"Zed", "zed.desktop", "/usr/bin/zed", 400});
    makePaster();
    paster->pasteGeneric(first, "Codex");
    // The second prompt is queued 0.2 s in, while the first is still being typed.
    time->advance(Seconds(0.2));
    paster->pasteGeneric(second, "Zed");
    time->advance(Seconds(10));

    // With true as the second argument, actions ends each action with "@" and a window name, which
    // is empty on the very first activation.
    auto expected = std::vector<std::string>{"0.00 activate Codex @"};
    for (const auto& step : typedInto("Codex", 0)) expected.push_back(step);
    expected.insert(expected.end(), c.fallbacks.begin(), c.fallbacks.end());
    expected.push_back(at(c.secondStarts, "activate Zed @Codex"));
    for (const auto& step : typedInto("Zed", c.secondStarts)) expected.push_back(step);
    // Only activate, key, click, focus and press events are compared.
    EXPECT_EQ(actions({"activate ", "key ", "click ", "focus ", "press "}, true), expected);
    EXPECT_THAT(codex->submitted, ElementsAre(c.firstSubmitted));
    EXPECT_THAT(zed->submitted, ElementsAre(second));
  }
}

// Each prompt's watcher reads the reply between its prompt and the next one
// typed into the same window, so a quick follow-up loses no reply.
TEST_F(PasterTest, PromptsForOneWindowKeepTheirOrderAndEachGetsItsOwnReply) {
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
  makePaster();
  // Each answer appears under its prompt, before the next prompt is typed.
  for (const auto& [at, answer] : {std::pair{2.0, "Answer to the first."}, std::pair{3.8, "Answer to the second."},
                                   std::pair{5.6, "Answer to the third."}})
    runtime.main->postAfter(Seconds(at), [codex, answer = std::string(answer)] { codex->addMessage(answer); });
  paster->pasteGeneric("first prompt of the three", "Codex");
  time->advance(Seconds(0.5));
  // Both follow-ups are queued for the same window while the first is being typed; each starts
  // 1.80 s after the one before it.
  paster->pasteGeneric("second prompt of the three", "Codex");
  paster->pasteGeneric("third prompt of the three", "Codex");
  time->advance(Seconds(0.6));
  // At 1.10 s the first Return has just started the first watcher.
  const auto first = paster->activeWatcher();
  ASSERT_TRUE(first);
  time->advance(Seconds(1.8));  // the second prompt's Return, at 2.90
  // The second Return makes a new watcher the active one, while the first keeps waiting for its
  // reply.
  EXPECT_NE(paster->activeWatcher(), first);
  EXPECT_TRUE(first->active()) << "the first prompt's reply is still awaited";
  EXPECT_TRUE(paster->watching("Codex"));
  time->advance(Seconds(5));
  EXPECT_THAT(actions({"key Return"}), ElementsAre("1.10 key Return", "2.90 key Return", "4.70 key Return"));
  EXPECT_THAT(codex->submitted,
              ElementsAre("first prompt of the three", "second prompt of the three", "third prompt of the three"));
  // Long enough for every watcher to read its reply and stop.
  time->advance(Seconds(120));
  EXPECT_THAT(replies,
              ElementsAre("Codex|Answer to the first.", "Codex|Answer to the second.", "Codex|Answer to the third."));
  EXPECT_FALSE(paster->watching("Codex"));
}

struct ReleaseCase {
  std::string name;
  std::function<void(WindowPaster&)> first;
  double nextStarts;  // when the following prompt's window is brought to the front
  // Trusted by default; only the accessibility case turns it off.
  bool trusted = true;
};

// Whatever the delivery in front, the next one starts right after its last
// step, and at once when it could not start at all.
TEST_F(PasterTest, EveryKindOfDeliveryLetsTheNextOneGoAfterItsLastStep) {
  { std::ofstream(home.path() / "a.png") << "\x89PNG"; }
  const auto image = home.path() / "a.png";
  // The offsets are each first delivery's last step: pasteToCursor's Return at 0.72 s, the
  // permission answer's primary+Return at 0.50 s, the submit press of a typed answer at 1.25 s and
  // an option's press at 0.60 s, matching the answer timelines tested below. Deliveries that
  // cannot start release the queue at 0.00 s.
  const std::vector<ReleaseCase> cases = {
      {"an image and text", [image](WindowPaster& p) { p.pasteImages({image}, "see this", "Code"); }, 1.40},
      {"images for an application not running", [image](WindowPaster& p) { p.pasteImages({image}, "", "Zed"); }, 0.00},
      {"a prompt for an application not running", [](WindowPaster& p) { p.pasteGeneric("hi", "Zed"); }, 0.00},
      {"Cursor", [](WindowPaster& p) { p.pasteToCursor("hi", "cursor"); }, 0.72},
      {"the permission prompt", [](WindowPaster& p) { p.answerClaudePrompt("deny"); }, 0.50},
      {"a question's own answer", [](WindowPaster& p) { p.answerClaudeQuestionOther("tabs"); }, 1.25},
      {"a question's option", [](WindowPaster& p) { p.pressClaudeButton("Yes"); }, 0.60},
      {"accessibility missing", [](WindowPaster& p) { p.pasteToClaude("hi", "claude"); }, 0.00, false},
      {"another program's keyboard turn",
       [this](WindowPaster& p) {
         // The turn ends when the posted endTurn runs at 0.9 s, and the queued prompt's activation
         // waits for it.
         p.takeKeyboardTurn([this](std::function<void()> endTurn) { runtime.main->postAfter(Seconds(0.9), endTurn); });
       },
       0.90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktop>(runtime.clock);
    addChatApp(*desktop, {"Claude", "claude.desktop", "/opt/Claude/claude", 200});
    addChatApp(*desktop, {"Cursor", "", "/opt/cursor/cursor", 100, /*regular=*/false});
    auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
    desktop->trusted = c.trusted;
    makePaster();
    c.first(*paster);
    paster->pasteGeneric("the prompt behind it", "Codex");
    time->advance(Seconds(10));
    EXPECT_THAT(actions({"activate Codex"}), ElementsAre(at(c.nextStarts, "activate Codex")));
    // When untrusted, the queued prompt is only activated, not typed, so submitted is not checked.
    if (c.trusted) EXPECT_THAT(codex->submitted, ElementsAre("the prompt behind it"));
  }
}

// The targets waiting behind another delivery are told as they change: a
// target waits from its first waiting prompt on, until its last one starts.
TEST_F(PasterTest, TheTargetsWaitingToBeTypedAreReported) {
  addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
  addChatApp(*desktop, {"Zed", "zed.desktop", "/usr/bin/zed", 400});
  makePaster();
  const auto t0 = runtime.clock->now();
  std::vector<std::string> reports;  // "<now>: <target> since <time>, …", times from t0
  // onWaiting receives the waiting targets keyed by name, each with the time it began waiting; one
  // report is recorded per call.
  paster->onWaiting = [&](const std::map<std::string, WallTime>& waiting) {
    auto seconds = [&](WallTime t) { return std::chrono::duration<double>(t - t0).count(); };
    // at with an empty action gives just the stamp and a trailing space, as in "0.20 ".
    std::string report = at(seconds(runtime.clock->now()), "");
    for (const auto& [target, since] : waiting) report += target + " since " + at(seconds(since), "");
    reports.push_back(report);
  };
  paster->pasteGeneric("first prompt for codex", "Codex");
  time->advance(Seconds(0.2));
  paster->pasteGeneric("first prompt for zed", "Zed");
  time->advance(Seconds(0.1));
  paster->pasteGeneric("second prompt for zed", "Zed");
  paster->answerClaudePrompt("allow");  // no target of its own: not shown
  time->advance(Seconds(10));
  // Zed starts waiting at 0.20 s, and its second prompt at 0.30 s changes nothing worth reporting.
  // At 1.80 s Zed's first prompt starts, so from then on it waits from 0.30 s. At 3.60 s its last
  // prompt starts and the list is empty.
  EXPECT_THAT(reports, ElementsAre("0.20 Zed since 0.20 ", "1.80 Zed since 0.30 ", "3.60 "));
}

// Three prompts for three windows: each window's watcher keeps watching while
// the next prompts are typed, so every reply comes back to its own target.
TEST_F(PasterTest, PromptsForThreeWindowsEachGetTheirReply) {
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
  auto zed = addChatApp(*desktop, {"Zed", "zed.desktop", "/usr/bin/zed", 400});
  auto claude = addChatApp(*desktop, {"Claude", "claude.desktop", "/opt/Claude/claude", 200});
  makePaster();
  // All three replies come at 9 s, after every prompt has been typed, so each watcher must still
  // be running by then.
  runtime.main->postAfter(Seconds(9), [codex, zed, claude] {
    codex->reply("Codex fixed the parser.");
    zed->reply("Zed wrote the changelog.");
    claude->reply("Claude ran the tests.");
  });
  paster->pasteGeneric("fix the parser please", "Codex");
  time->advance(Seconds(0.2));
  paster->pasteGeneric("write the changelog", "Zed");
  time->advance(Seconds(0.2));
  paster->pasteToClaude("run the tests", "claude");
  time->advance(Seconds(120));
  // Unordered, and keyed by each target as it was passed, lowercase included.
  EXPECT_THAT(replies, ::testing::UnorderedElementsAre("Codex|Codex fixed the parser.", "Zed|Zed wrote the changelog.",
                                                       "claude|Claude ran the tests."));
}

TEST_F(PasterTest, PendingWorkDoesNothingOnceThePipelineIsGone) {
  addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
  makePaster();
  paster->pasteGeneric("hello", "Codex");
  paster->answerClaudePrompt("allow");
  // The paster is destroyed while its deliveries are still queued: nothing, not even an
  // activation, may reach the desktop.
  paster.reset();
  time->advance(Seconds(5));
  EXPECT_THAT(desktop->events(), IsEmpty());
}

// ---- Claude's own prompts ----

TEST_F(PasterTest, ClaudeAnswersRunOnTheirTimelines) {
  auto claude = addChatApp(*desktop, {"Claude", "claude.desktop", "/opt/Claude/claude", 200});
  auto field = element(Role::textArea, "answer field");
  // Clicks go to the field's centre: 120 + 400/2 = 320 and 650 + 30/2 = 665.
  field->at(120, 650).sized(400, 30).withValue("");
  field->placeholder = "Your answer";
  auto submit = element(Role::button, "submit");
  submit->withTitle("Submit").at(540, 650).sized(60, 30);
  claude->window->add(field).add(submit);
  makePaster();

  paster->answerClaudePrompt("allow");
  time->advance(Seconds(2));
  // The permission answer is a single primary+Return, 0.50 s after the call.
  EXPECT_THAT(actions(), ElementsAre("0.50 key primary+Return"));

  desktop->clearEvents();
  paster->answerClaudeQuestionOther("use tabs");
  time->advance(Seconds(2));
  // Started at 2.0 s: focus and click come at +0.60 s, select all and paste at +0.85 s, and the
  // submit press at +1.25 s.
  EXPECT_THAT(actions(), ElementsAre("2.60 focus answer field", "2.60 click 320,665", "2.85 key primary+A",
                                     "2.85 key primary+V", "3.25 press submit"));
  EXPECT_EQ(field->value, "use tabs");

  desktop->clearEvents();
  paster->pressClaudeButton("submit");
  time->advance(Seconds(2));
  // Pressing a button by name is one press, 0.60 s after the call, at 4.60 s.
  EXPECT_THAT(actions(), ElementsAre("4.60 press submit"));
  // One line for the typed answer's Submit press and one for the button pressed by name, with the
  // label as it was given.
  EXPECT_THAT(logged("QUESTION"), ElementsAre("QUESTION: pressed option \"Submit\" in Claude",
                                              "QUESTION: pressed option \"submit\" in Claude"));
}

TEST_F(PasterTest, ClaudeAnswersNeedClaudeAndThePermissionPromptNeedsTrust) {
  makePaster();
  paster->answerClaudePrompt("allow");
  paster->answerClaudeQuestionOther("x");
  paster->pressClaudeButton("Yes");
  time->advance(Seconds(2));
  EXPECT_THAT(desktop->events(), IsEmpty()) << "no Claude: nothing happens";

  addChatApp(*desktop, {"Claude", "claude.desktop", "/opt/Claude/claude", 200});
  desktop->trusted = false;
  paster->answerClaudePrompt("allow");
  time->advance(Seconds(2));
  // When untrusted, the permission answer still activates the app but presses no key.
  EXPECT_THAT(desktop->eventTexts(), ElementsAre("activate Claude"));
}

// ---- A whole round trip through the window ----

TEST_F(PasterTest, AReplyGrowingInTheWindowComesBackOnceWithPartialsBeforeIt) {
  auto codex = addChatApp(*desktop, {"Codex", "codex.desktop", "/usr/bin/codex", 300});
  makePaster();
  // 48 characters, as the final log line reports.
  const std::string finalText = "The build failed in step 3.\nA header is missing.";
  // The assistant writes its answer while the watcher polls (at 7.1 s, then every 2 s).
  runtime.main->postAfter(Seconds(8), [codex] { codex->reply("The log shows"); });
  runtime.main->postAfter(Seconds(10), [codex] { codex->reply("The log shows a failure"); });
  runtime.main->postAfter(Seconds(12), [codex, finalText] { codex->reply(finalText); });

  paster->pasteGeneric("summarise the build log", "Codex");
  // The polls at 9.1 and 11.1 s see the two partial texts, and 13.1 s sees the final one. The
  // polls at 15.1, 17.1, 19.1 and 21.1 s see it unchanged, so at 21 s the fourth unchanged poll is
  // still ahead.
  time->advance(Seconds(21));
  EXPECT_THAT(replies, IsEmpty()) << "four unchanged polls are needed";
  time->advance(Seconds(100));

  EXPECT_THAT(codex->submitted, ElementsAre("summarise the build log"));
  EXPECT_THAT(replies, ElementsAre("Codex|" + finalText));
  // A partial is passed on at every poll from the first text up to the third unchanged one; the
  // poll that completes the reply sends only the reply.
  EXPECT_THAT(partials, ElementsAre("Codex|The log shows", "Codex|The log shows a failure", "Codex|" + finalText,
                                    "Codex|" + finalText, "Codex|" + finalText, "Codex|" + finalText));
  EXPECT_THAT(logged("\u2705"), ElementsAre("\u2705 Response via ax: 48 chars \u2014 sending to iPhone"));
  // The watcher has stopped after sending the reply.
  EXPECT_FALSE(paster->activeWatcher()->active());
}

}  // namespace
}  // namespace deskwave::testing
