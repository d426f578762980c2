/*
 * Tests AccessibilityActions against a fake desktop. focusComposer walks an application's window
 * tree to choose a text input as the composer, focuses it, and clicks its middle when it is big
 * enough. composerText and pressSendButton then act on the composer that was kept. pressButton and
 * focusFieldWithPlaceholder find controls by label or placeholder text and log when they find
 * none. Each test fills the fixture window's children, then checks the desktop's recorded events,
 * the log, or the search result's composer, looked, windowContents and onBus fields.
 */
#include <gmock/gmock.h>

#include "inject/accessibility_actions.h"
#include "inject/paster_fixture.h"

namespace deskwave::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One application window whose children a test fills in.
class ActionsTest : public PasterTest {
 protected:
  // The window spans 0..1000 both ways, so elements placed inside it count as in the window, while
  // one at x 1200 does not.
  ActionsTest() {
    window->at(0, 0).sized(1000, 1000);
    app.windows.push_back(window);
  }

  // The default geometry 100,800 600x60 puts the middle at 400,830, which is the click the
  // composer cases expect. withValue("") gives the area a string value.
  FakeElementPtr textArea(std::string id, std::optional<bool> settable, double x = 100, double y = 800, double w = 600,
                          double h = 60) {
    auto e = element(Role::textArea, std::move(id));
    e->at(x, y).sized(w, h).withValue("");
    e->settable = settable;
    return e;
  }
  // The default 30x30 is small enough to count as a send button.
  FakeElementPtr button(std::string id, double x, double y, double w = 30, double h = 30) {
    auto e = element(Role::button, std::move(id));
    e->at(x, y).sized(w, h);
    return e;
  }

  // Every focusComposer(500) call in these tests targets this application's pid.
  FakeApp& app = desktop->addApp({"Chat", "chat.desktop", "/usr/bin/chat", 500});
  FakeElementPtr window = element(Role::window, "window");
  // One instance keeps its chosen composer across calls, so tests that need a clean choice build
  // their own instance.
  AccessibilityActions actions{desktop, log};
};

struct ComposerCase {
  std::string name;
  std::vector<FakeElementPtr> fields;
  std::string expected;  // id of the composer, empty for none
  // Expected desktop events after the search, in order.
  std::vector<std::string> focusAndClick;
};

TEST_F(ActionsTest, FocusComposerPrefersTheLastEditableTextArea) {
  // Every candidate sits at the same place, so only role, settability and size decide the choice.
  auto make = [&](std::string id, Role role, std::optional<bool> settable, double w = 600, double h = 60) {
    auto e = element(role, std::move(id));
    e->at(100, 800).sized(w, h);
    e->settable = settable;
    return e;
  };
  // Ranking shown by these cases: an editable text area (settable true or unknown) beats a
  // read-only one, which beats a text field. A search field serves only as a last resort. Between
  // equals, the later one wins. The click lands at 100+600/2, 800+60/2. A 0x0 or 4-point-high
  // composer is focused but gets no click.
  const std::vector<ComposerCase> cases = {
      {"editable beats an earlier read-only one",
       {make("editable", Role::textArea, true), make("read-only", Role::textArea, false)},
       "editable",
       {"focus editable", "click 400,830"}},
      {"of two editable ones the later wins",
       {make("first", Role::textArea, true), make("second", Role::textArea, true)},
       "second",
       {"focus second", "click 400,830"}},
      {"unknown settability counts as editable",
       {make("unknown", Role::textArea, std::nullopt), make("read-only", Role::textArea, false)},
       "unknown",
       {"focus unknown", "click 400,830"}},
      {"a read-only text area beats a text field",
       {make("read-only", Role::textArea, false), make("field", Role::textField, true)},
       "read-only",
       {"focus read-only", "click 400,830"}},
      {"a search field serves when nothing else does",
       {make("search", Role::searchField, true), make("button", Role::button, std::nullopt)},
       "search",
       {"focus search", "click 400,830"}},
      {"a 0x0 composer is focused but not clicked", {make("tiny", Role::textArea, true, 0, 0)}, "tiny", {"focus tiny"}},
      {"a 4-point-high composer is not clicked", {make("thin", Role::textArea, true, 600, 4)}, "thin", {"focus thin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->children = c.fields;
    desktop->clearEvents();
    // A fresh instance per case keeps the previous case's composer from carrying over.
    AccessibilityActions fresh{desktop, log};
    fresh.focusComposer(500);
    ASSERT_TRUE(fresh.composer());
    EXPECT_EQ(static_cast<FakeElement&>(*fresh.composer()).id, c.expected);
    EXPECT_EQ(desktop->eventTexts(), c.focusAndClick);
  }
  // The search marks the application's root tree as exposed.
  EXPECT_TRUE(app.root->treeExposed);
}

TEST_F(ActionsTest, ASearchThatFindsNoComposerLeavesNoneInUse) {
  auto composer = textArea("composer", true);
  composer->value = "draft";
  window->add(composer).add(button("send", 710, 815));
  actions.focusComposer(500);
  EXPECT_EQ(actions.composerText(), "draft");
  // With no value set, composerText reads "".
  composer->value.reset();
  EXPECT_EQ(actions.composerText(), "") << "a value that is not a string reads as empty";

  // Another application without a composer: neither reads nor presses reach the first one's window.
  auto& other = desktop->addApp({"Other", "other.desktop", "/usr/bin/other", 501});
  other.windows.push_back(element(Role::window, "other window"));
  // A search in an application with no composer drops the kept one. The result reports the bus was
  // reached but no window contents. Afterwards, reads and presses no longer reach the first window
  // even though its composer has text again.
  const auto search = actions.focusComposer(501);
  EXPECT_FALSE(search.composer);
  EXPECT_TRUE(search.onBus);
  EXPECT_FALSE(search.windowContents);
  composer->value = "draft";
  EXPECT_EQ(actions.composerText(), "");
  desktop->clearEvents();
  actions.pressSendButton();
  EXPECT_THAT(desktop->eventTexts("press"), IsEmpty());
}

TEST_F(ActionsTest, ChildrenFallBackToContentsAndTheWalkStopsBelowDepthSixty) {
  // window (depth 0) → group … → text area at `depth`.
  auto chainTo = [&](int depth) {
    window->children.clear();
    auto parent = window;
    for (int d = 1; d < depth; ++d) {
      auto group = element(Role::group, "g");
      (d % 2 ? parent->children : parent->contents).push_back(group);
      parent = group;
    }
    auto composer = textArea("deep composer", true);
    parent->children.push_back(composer);
    return composer;
  };
  chainTo(60);
  AccessibilityActions found{desktop, log};
  found.focusComposer(500);
  EXPECT_TRUE(found.composer());

  chainTo(61);
  AccessibilityActions tooDeep{desktop, log};
  tooDeep.focusComposer(500);
  EXPECT_FALSE(tooDeep.composer());
}

// Children are walked last first, so the window, the filler and its 5998 texts make 6000 visits
// before the composer added earlier is reached. The search stops there, and windowContents is
// still true.
TEST_F(ActionsTest, FocusComposerStopsWhenTheBudgetOfSixThousandElementsIsSpent) {
  // Walked from the bottom: window, filler and its 5998 texts come before a composer above them.
  auto filler = element(Role::group, "filler");
  for (int i = 0; i < 5998; ++i) filler->add(element(Role::staticText, "t"));
  window->add(textArea("early composer", true));
  window->add(filler);
  auto search = actions.focusComposer(500);
  EXPECT_FALSE(actions.composer());
  EXPECT_EQ(search.looked, 6000u);
  EXPECT_TRUE(search.windowContents);

  // With one text fewer, the composer is the 6000th element visited, so it is found with the count
  // still at 6000.
  filler->children.pop_back();
  search = actions.focusComposer(500);
  EXPECT_TRUE(actions.composer());
  EXPECT_EQ(search.looked, 6000u);
}

TEST_F(ActionsTest, TheComposerAtTheBottomOfALongConversationIsFoundFirst) {
  // A long conversation placed before the footer checks that the walk from the last child reaches
  // the composer without visiting the messages.
  auto log = element(Role::group, "log");
  for (int i = 0; i < 3000; ++i) {
    auto message = element(Role::group, "message");
    message->add(staticText("message " + std::to_string(i), 100, 10));
    log->add(message);
  }
  auto footer = element(Role::group, "footer");
  footer->add(textArea("composer", true)).add(button("send", 710, 815));
  window->add(log).add(footer);
  const auto search = actions.focusComposer(500);
  ASSERT_TRUE(search.composer);
  EXPECT_EQ(static_cast<FakeElement&>(*search.composer).id, "composer");
  EXPECT_LE(search.looked, 5u) << "window, footer, send button, composer: not the conversation";
}

TEST_F(ActionsTest, RichTextComposersAndWhatIsNotShown) {
  // A group that is editable, focusable and multi-line counts as a rich-text composer even though
  // it is not a text role.
  const ElementStates richText{.editable = true, .focusable = true, .multiLine = true};
  auto rich = [&](std::string id, double y = 800) {
    auto e = element(Role::group, std::move(id));
    e->at(100, y).sized(600, 60).withStates(richText);
    return e;
  };
  // Copies the given states with showing turned off, for the element scrolled out of view.
  auto offscreen = [](ElementStates s) {
    s.showing = false;
    return s;
  };
  struct Case {
    std::string name;
    std::function<void()> build;
    std::string expected;  // empty: none
  };
  // The cases show that an editable element taking no focus is not a composer, and that multi-line
  // outranks a later single-line field. Hidden elements and their subtrees are skipped, and so are
  // elements outside the window. Once the window reports showing, a child not showing is out of
  // view.
  const std::vector<Case> cases = {
      {"an editable, focusable section is a composer", [&] { window->add(rich("section")); }, "section"},
      {"its editable paragraph, which takes no focus, is not",
       [&] {
         auto section = rich("section");
         auto paragraph = element(Role::staticText, "paragraph");
         paragraph->at(100, 800).sized(600, 20).withStates({.editable = true, .multiLine = true});
         section->add(paragraph);
         window->add(section);
       },
       "section"},
      {"a multi-line rich composer beats a later single-line field",
       [&] {
         auto field = element(Role::textField, "search");
         field->at(100, 900).sized(200, 20).settable = true;
         window->add(rich("section")).add(field);
       },
       "section"},
      {"a hidden text area is passed over",
       [&] {
         auto hidden = textArea("hidden", true);
         hidden->hidden();
         window->add(textArea("visible", true)).add(hidden);
       },
       "visible"},
      {"what is inside a hidden group is passed over",
       [&] {
         auto group = element(Role::group, "hidden group");
         group->hidden().add(textArea("inside hidden", true));
         window->add(textArea("visible", true)).add(group);
       },
       "visible"},
      {"a composer outside the window is passed over",
       [&] { window->add(textArea("visible", true)).add(textArea("outside", true, 1200, 800)); }, "visible"},
      {"not showing in a window that shows is out of view",
       [&] {
         window->withStates({.showing = true});
         auto scrolled = textArea("scrolled away", true);
         scrolled->withStates(offscreen({.editable = true, .focusable = true, .multiLine = true}));
         window->add(textArea("in view", true)).add(scrolled);
       },
       "in view"},
      {"nothing shown, nothing found",
       [&] {
         window->add(textArea("hidden", true));
         window->children.back()->hidden();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builders add to the window, so its children and its states are cleared first. Resetting
    // states leaves the window's showing state unset for cases that do not set it.
    window->children.clear();
    window->states.reset();
    c.build();
    const auto search = actions.focusComposer(500);
    EXPECT_EQ(search.composer ? static_cast<FakeElement&>(*search.composer).id : "", c.expected);
  }
}

TEST_F(ActionsTest, SendButtonIsTheNearestSmallButtonAtTheComposersRightEnd) {
  // Composer 100..700 wide, middle at y 830.
  struct Case {
    std::string name;
    std::vector<FakeElementPtr> buttons;
    std::vector<std::string> pressed;
  };
  // The composer's right edge is x 700 and its middle y 830. A button's middle may lie up to 40
  // points left of that edge (660 passes, 655 fails) or anywhere right of it, with the nearest
  // winning and a tie keeping the first. Vertically, a middle 59 points away counts and 60 does
  // not. A width or height of 120 rules a button out.
  const std::vector<Case> cases = {
      {"up to 40 points inside the right edge", {button("inside", 645, 815)}, {"press inside"}},  // middle x 660
      {"more than 40 points inside is not it", {button("too far in", 640, 815)}, {}},             // middle x 655
      {"the nearer of two to the right",
       {button("far", 760, 815), button("near", 710, 815), button("farther", 800, 815)},
       {"press near"}},
      {"a strictly closer one replaces, a tie does not",
       {button("first", 710, 815), button("tie", 710, 815)},
       {"press first"}},
      {"60 points above the middle is ignored", {button("above", 710, 755)}, {}},           // middle y 770
      {"59 points below the middle counts", {button("below", 710, 874)}, {"press below"}},  // middle y 889
      {"wide and tall buttons are not send buttons",
       {button("wide", 710, 815, 120, 30), button("tall", 710, 780, 30, 120)},
       {}},
  };
  auto composer = textArea("composer", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->children = {composer};
    for (const auto& b : c.buttons) window->add(b);
    // The composer is chosen again each case, and events are cleared only afterwards, so only
    // presses remain to compare.
    actions.focusComposer(500);
    desktop->clearEvents();
    actions.pressSendButton();
    EXPECT_EQ(desktop->eventTexts("press"), c.pressed);
  }
}

TEST_F(ActionsTest, PressButtonMatchesAPartOfTheLabelInAnyCase) {
  auto described = button("described", 10, 10);
  described->description = "Deny this request";
  auto submit = button("submit", 50, 10);
  submit->withTitle("Submit answer");
  auto second = button("second submit", 90, 10);
  second->withTitle("Submit");
  window->add(described).add(submit).add(second);

  // Matching is a case-insensitive substring of title or description, and the first match in
  // window order wins, so "Submit answer" is pressed rather than "Submit". An empty label presses
  // nothing. The 50-character label also presses nothing, and the log shows it cut to 40
  // characters.
  actions.pressButton(500, "Submit");
  actions.pressButton(500, "DENY THIS");
  actions.pressButton(500, "");
  const std::string longTitle(50, 'x');
  actions.pressButton(500, longTitle);
  EXPECT_THAT(desktop->eventTexts("press"), ElementsAre("press submit", "press described"));
  EXPECT_THAT(logged("QUESTION"),
              ElementsAre("QUESTION: pressed option \"Submit\" in Claude",
                          "QUESTION: pressed option \"DENY THIS\" in Claude",
                          "QUESTION: \u26A0\uFE0F option button not found for \"\"",
                          "QUESTION: \u26A0\uFE0F option button not found for \"" + std::string(40, 'x') + "\""));
}

TEST_F(ActionsTest, FocusFieldWithPlaceholderFocusesTheFirstMatchingField) {
  auto search = element(Role::searchField, "search");
  search->placeholder = "Search answers";
  search->at(0, 0).sized(100, 20);
  auto answer = element(Role::textField, "answer");
  answer->placeholder = "Type your ANSWER here";
  // Only 2 points high but 400 wide. The expected click at its middle, 300,601, shows width over 4
  // is enough.
  answer->at(100, 600).sized(400, 2);
  auto later = element(Role::textArea, "later");
  later->placeholder = "another answer";
  window->add(search).add(answer).add(later);

  // The search field's placeholder also contains "answer" yet is passed over, and the text field
  // is focused before the later text area.
  actions.focusFieldWithPlaceholder(500, "answer");
  EXPECT_THAT(desktop->eventTexts(), ElementsAre("focus answer", "click 300,601")) << "clicked when wider than 4";

  window->children = {search};
  // With only the search field left, nothing is focused and a warning is logged.
  actions.focusFieldWithPlaceholder(500, "answer");
  EXPECT_THAT(logged("QUESTION"), ElementsAre("QUESTION: \u26A0\uFE0F Other field not found"));
}

}  // namespace
}  // namespace deskwave::testing
