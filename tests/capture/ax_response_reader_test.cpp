#include "capture/ax_response_reader.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>

#include "capture/ax_reply_extraction.h"
#include "platform/runtime/virtual_time.h"
#include "support/fake_desktop.h"

namespace deskwave::testing {
namespace {

using ax_reply::Item;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Item text(std::string t, double x, double y) { return Item{std::move(t), y, x, 0}; }
Item input(double x, double y, double width) { return ax_reply::inputMarker(x, y, width); }

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// "text@x,y", or "<input w>@x,y" for an input marker.
std::vector<std::string> describe(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    const auto what = ax_reply::isInputMarker(i) ? "<input " + number(i.w) + ">" : i.text;
    out.push_back(what + "@" + number(i.x) + "," + number(i.y));
  }
  return out;
}

// ---- Reply extraction from item lists ----------------------------------------

struct ExtractionCase {
  const char* name;
  std::string prompt;
  std::vector<Item> items;
  std::string reply;
};

void expectReplies(const std::vector<ExtractionCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(ax_reply::extractReply(c.items, c.prompt), c.reply) << c.name;
}

// A newer prompt typed into the same window ends the earlier prompt's reply.
TEST(AXReplyExtractionTest, AFollowingPromptEndsTheReplyAboveIt) {
  const std::vector<Item> window = {
      text("fix the parser please", 10, 100),
      text("The parser is fixed.", 10, 140),
      text("now write the changelog", 10, 180),
      text("The changelog is written.", 10, 220),
      input(10, 800, 600),
  };
  const std::vector<Item> beforeTheNext = {text("fix the parser please", 10, 100), text("The parser is", 10, 140),
                                           input(10, 800, 600)};
  const std::vector<Item> sameText = {text("again", 10, 100), text("First answer.", 10, 140), text("again", 10, 180),
                                      text("Second answer.", 10, 220), input(10, 800, 600)};
  struct Case {
    const char* name;
    const std::vector<Item>& items;
    std::string prompt, following, reply;
  } cases[] = {
      {"the earlier prompt stops at the newer one", window, "fix the parser please", "now write the changelog",
       "The parser is fixed."},
      {"the newer prompt reads below itself", window, "now write the changelog", "", "The changelog is written."},
      {"without a following prompt all is taken", window, "fix the parser please", "",
       "The parser is fixed.\nnow write the changelog\nThe changelog is written."},
      {"a following prompt not on screen yet bounds nothing", beforeTheNext, "fix the parser please",
       "now write the changelog", "The parser is"},
      {"a following prompt of the same text bounds nothing", sameText, "again", "again", "Second answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(ax_reply::extractReply(c.items, c.prompt, c.following), c.reply) << c.name;
}

TEST(AXReplyExtractionTest, TheComposerBoundsTheReplyBelowAndAtTheSides) {
  const std::string p = "Fix the build please";
  expectReplies({
      {"of two equally wide inputs the lower is the composer; its row ends the reply",
       p,
       {input(100, 40, 400), text(p, 100, 100), text("Run make first", 100, 200), text("Beside the composer", 50, 400),
        input(100, 400, 400), text("Under the composer", 100, 450)},
       "Run make first"},
      {"the widest input is the composer even above a narrower one",
       p,
       {text(p, 100, 100), text("Above the narrow box", 100, 200), input(100, 300, 80), text("Still above", 100, 350),
        input(100, 500, 600), text("Below", 100, 550)},
       "Above the narrow box\nStill above"},
      {"column of a wide composer: a quarter of its width either side",
       p,
       {text(p, 300, 100), text("left out", 99, 110), text("left edge", 100, 120), text("right edge", 700, 130),
        text("right out", 701, 140), input(200, 500, 400)},
       "left edge\nright edge"},
      {"column of a narrow composer: at least 24 points either side",
       p,
       {text(p, 200, 100), text("left out", 175, 110), text("left edge", 176, 120), text("right edge", 264, 130),
        text("right out", 265, 140), input(200, 500, 40)},
       "left edge\nright edge"},
      {"a composer of unknown width bounds the left side only",
       p,
       {text(p, 200, 100), text("left out", 175, 110), text("far right", 5000, 120), input(200, 500, 0)},
       "far right"},
      {"without an input there is no column and no bottom",
       p,
       {text("Sidebar", 0, 0), text(p, 300, 100), text("Anywhere", 5000, 120), text("Far below", 0, 9000)},
       "Anywhere\nFar below"},
      {"the prompt outside the composer's column is not the anchor",
       p,
       {text(p, 0, 100), text("Reply", 200, 200), input(200, 500, 400)},
       ""},
  });
}

TEST(AXReplyExtractionTest, TheReplyFollowsTheLastAppearanceOfThePrompt) {
  const std::string longPrompt = "Please explain in detail how the incremental build decides which targets to rebuild";
  expectReplies({
      {"matched after folding case and white space",
       "  Fix   THE\nbuild ",
       {text("fix the build", 0, 0), text("Done, it builds now", 0, 10)},
       "Done, it builds now"},
      {"the last appearance wins",
       "Fix the build",
       {text("Fix the build", 0, 0), text("Old answer", 0, 10), text("Fix the build", 0, 20),
        text("New answer", 0, 30)},
       "New answer"},
      {"shown with more text around its first 60 characters",
       longPrompt,
       {text("You said: " + longPrompt.substr(0, 60) + "\u2026", 0, 0), text("It compares timestamps.", 0, 10)},
       "It compares timestamps."},
      {"one line of a multi-line prompt, 8 characters or more",
       "Summarise this:\nthe quarterly numbers are up",
       {text("Summarise this:", 0, 0), text("the quarterly numbers are up", 0, 10), text("Numbers rose 5%", 0, 20)},
       "Numbers rose 5%"},
      {"a shorter piece of the prompt is no anchor",
       "Summarise this:\nthe quarterly numbers",
       {text("numbers", 0, 0), text("Reply", 0, 10)},
       ""},
      {"a short prompt is found by equality", "hello", {text("Hello", 0, 0), text("Hi!", 0, 10)}, "Hi!"},
      {"a short prompt is found inside a longer text",
       "hello",
       {text("Say hello to Bob", 0, 0), text("Hi Bob!", 0, 10)},
       "Hi Bob!"},
      {"a short prompt is not found from a part of it", "hello", {text("hell", 0, 0), text("Reply", 0, 10)}, ""},
      {"a reply repeating a short prompt does not hide itself",
       "hello",
       {text("hello", 0, 0), text("Hello! How can I help you today?", 0, 10)},
       "Hello! How can I help you today?"},
      {"the prompt is not on screen", "Fix the build", {text("Something else", 0, 0), text("Reply", 0, 10)}, ""},
      {"an empty prompt finds nothing", " \n ", {text("", 0, 0), text("Reply", 0, 10)}, ""},
  });
}

TEST(AXReplyExtractionTest, ChromeLinesAreDropped) {
  const std::vector<std::string> dropped = {
      "",
      "   ",
      "\u2022",
      "\u2192",
      "Thinking",
      "Copy code",
      "  Regenerate\u2026",
      "Done.",
      "YOU",
      "2 min ago",
      "3h",
      "15 days ago",
      "10:42 PM",
      "9:05",
      "10:42:07\u202Fam",
      "Just now",
      "Yesterday",
      "No sources yet",
      "Searching the web",
      "ChatGPT can make mistakes. Check important info.",
      "Gemini may display inaccurate info, including about people",
      "Ask anything",
      "Ask Copilot",
      "Thought for 12s",
      "New feature available!",
      "Feedback submitted.",
  };
  for (const auto& line : dropped) EXPECT_THAT(ax_reply::stripChrome({line}), IsEmpty()) << line;

  const std::vector<std::string> kept = {
      "7",
      "a",
      "Searching the web.",
      "Ask me about the weather in Paris",
      "No sources were found for this query yet",
      "Copy the file first",
      "1234 days",
      "123:45",
      "Sing along",
  };
  for (const auto& line : kept) EXPECT_THAT(ax_reply::stripChrome({line}), ElementsAre(line)) << line;

  EXPECT_THAT(ax_reply::stripChrome({"  Real text \n", "Copy", "More text"}), ElementsAre("Real text", "More text"));
}

TEST(AXReplyExtractionTest, RepeatsOfKeptLinesAreDropped) {
  EXPECT_THAT(ax_reply::stripChrome({"Point one", "\u2022 Point one", "- point  ONE", "Point two", "*ok", "ok",
                                     "\u2022 ok", "Point\u200B two"}),
              ElementsAre("Point one", "Point two", "*ok", "ok"))
      << "lines under four characters stay, but are remembered";
  EXPECT_THAT(ax_reply::stripChrome({"Copy", "\u2022 Copy", "Step one", "Step one"}),
              ElementsAre("\u2022 Copy", "Step one"))
      << "only kept lines are remembered";
}

TEST(AXReplyExtractionTest, TextHelpers) {
  const std::pair<std::string, std::string> normalized[] = {
      {"  Fix\tthe\n\nBUILD  ", "fix the build"},
      {"\u00C9COLE\u00A0Paris\u2028now", "\u00E9cole paris now"},
      {" \n ", ""},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(ax_reply::normalize(in), out) << in;

  const std::pair<std::string, std::string> keys[] = {
      {"\u2022 Point one", "point one"},
      {"**Bold**  item", "bold item"},
      {"Po\u200Bint\u00A0one\uFEFF", "pointone"},
      {"\u2013 well-known \u2014", "wellknown"},
      {"\u2023 \u25E6 x", "x"},
  };
  for (const auto& [in, out] : keys) EXPECT_EQ(ax_reply::dedupKey(in), out) << in;

  const std::pair<std::string, bool> statusLines[] = {
      {"Searching files", true},
      {"Loading", true},
      {"Running " + std::string(71, 'x'), true},
      {"Running " + std::string(72, 'x'), false},
      {"Searching\nfiles", false},
      {"Editing: main.cpp", false},
      {"Reading files, please wait", false},
      {"Sing along", false},
      {"The build is running", false},
  };
  for (const auto& [in, status] : statusLines) EXPECT_EQ(ax_reply::isStatusLine(in), status) << in;
}

// ---- Collecting items from an accessibility tree -----------------------------

// A desktop's tree read in one go (readTree) as a desktop that can would: the
// shape from every element's role and child lists at once, the facts from its
// single reads in the batches asked for. Every other call goes to the desktop.
class TreeReadingDesktop final : public Accessibility {
 public:
  explicit TreeReadingDesktop(Accessibility& desktop) : desktop_(desktop) {}

  bool isTrusted() override { return desktop_.isTrusted(); }
  void promptForTrust() override { desktop_.promptForTrust(); }
  UiElement applicationElement(std::int32_t pid) override { return desktop_.applicationElement(pid); }
  std::optional<Role> role(const UiElement& e) override { return desktop_.role(e); }
  std::optional<std::string> text(const UiElement& e, TextAttribute a) override { return desktop_.text(e, a); }
  std::vector<UiElement> related(const UiElement& e, Relation r) override { return desktop_.related(e, r); }
  std::optional<ScreenPoint> position(const UiElement& e) override { return desktop_.position(e); }
  std::optional<ScreenSize> size(const UiElement& e) override { return desktop_.size(e); }
  std::optional<bool> isValueSettable(const UiElement& e) override { return desktop_.isValueSettable(e); }
  std::optional<ElementStates> states(const UiElement& e) override { return desktop_.states(e); }
  void focus(const UiElement& e) override { desktop_.focus(e); }
  void exposeTree(const UiElement& e) override { desktop_.exposeTree(e); }
  void press(const UiElement& e) override { desktop_.press(e); }
  bool sameElement(const UiElement& a, const UiElement& b) override { return desktop_.sameElement(a, b); }

  std::unique_ptr<ElementTree> readTree(const UiElement& root, int maxDepth, std::size_t maxElements) override {
    auto tree = std::make_unique<Tree>(*this);
    if (!root || !tree->add(root, 0, maxDepth, maxElements)) return nullptr;
    return tree;
  }

  int batchesRead = 0;

 private:
  class Tree final : public ElementTree {
   public:
    explicit Tree(TreeReadingDesktop& owner) : owner_(owner) {}
    const std::vector<Node>& nodes() const override { return nodes_; }
    std::vector<ElementFacts> read(const std::vector<ElementQuery>& queries) override {
      ++owner_.batchesRead;
      auto& d = owner_.desktop_;
      std::vector<ElementFacts> out;
      for (const auto& q : queries) {
        ElementFacts f;
        if (q.node < elements_.size()) {
          const auto& e = elements_[q.node];
          if (q.value) f.value = d.text(e, TextAttribute::value);
          if (q.title) f.title = d.text(e, TextAttribute::title);
          if (q.description) f.description = d.text(e, TextAttribute::description);
          if (q.settable) f.settable = d.isValueSettable(e);
          if (q.extents) {
            f.position = d.position(e);
            f.size = d.size(e);
          }
        }
        out.push_back(std::move(f));
      }
      return out;
    }

    // Adds the element and its subtree; false past `maxElements`.
    bool add(const UiElement& element, int depth, int maxDepth, std::size_t maxElements) {
      if (nodes_.size() >= maxElements) return false;
      auto& d = owner_.desktop_;
      const auto index = nodes_.size();
      nodes_.push_back({d.role(element), d.states(element), {}});
      elements_.push_back(element);
      if (depth >= maxDepth) return true;
      // The contents of a hidden element below the root are not read.
      const auto& states = nodes_.back().states;
      if (depth > 0 && states && !isShownState(*states)) return true;
      auto children = d.related(element, Relation::children);
      if (children.empty()) children = d.related(element, Relation::childrenInNavigationOrder);
      for (auto& content : d.related(element, Relation::contents)) {
        const bool known = std::any_of(children.begin(), children.end(),
                                       [&](const UiElement& child) { return d.sameElement(child, content); });
        if (!known) children.push_back(std::move(content));
      }
      for (const auto& child : children) {
        nodes_[index].children.push_back(nodes_.size());
        if (!add(child, depth + 1, maxDepth, maxElements)) return false;
      }
      return true;
    }

   private:
    TreeReadingDesktop& owner_;
    std::vector<Node> nodes_;
    std::vector<UiElement> elements_;
  };

  Accessibility& desktop_;
};

class AXTreeTest : public ::testing::Test {
 protected:
  FakeElementPtr newWindow() {
    auto w = element(Role::window);
    w->at(0, 0);
    app.windows.push_back(w);
    return w;
  }
  // The items of a walk element by element; the same window read as one tree
  // must give the same items, the facts asked for in at most three batches.
  std::vector<Item> collect() {
    auto items = ax_reply::collectItems(*desktop, app.root);
    treeReading.batchesRead = 0;
    EXPECT_EQ(describe(ax_reply::collectItems(treeReading, app.root)), describe(items)) << "read as one tree";
    EXPECT_LE(treeReading.batchesRead, 3);
    return items;
  }

  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(time->clock());
  FakeApp& app = desktop->addApp({"Chat", "com.example.chat", "", 42, true});
  FakeElementPtr window = newWindow();
  TreeReadingDesktop treeReading{*desktop};
};

TEST_F(AXTreeTest, ItemsAreInReadingOrderOnlyOverFourRowsOrMore) {
  for (const auto& t :
       {staticText("C", 0, 30), staticText("A", 0, 10), staticText("B", 50, 10), staticText("D", 0, 20)})
    window->add(t);
  EXPECT_THAT(describe(collect()), ElementsAre("C@0,30", "A@0,10", "B@50,10", "D@0,20")) << "three rows: tree order";

  window->add(staticText("F", 0, 10)).add(staticText("E", 9, 5));
  EXPECT_THAT(describe(collect()), ElementsAre("E@9,5", "A@0,10", "F@0,10", "B@50,10", "D@0,20", "C@0,30"))
      << "four rows: by row, then column, then tree order";
}

TEST_F(AXTreeTest, RolesDecideWhatIsRead) {
  auto withChild = [](FakeElementPtr e, const std::string& childText) {
    e->add(staticText(childText, 0, 0));
    return e;
  };
  // Two rows only, so that the items stay in tree order.
  auto valued = staticText("Value", 1, 0);
  valued->withTitle("ignored title");
  auto heading = element(Role::heading);
  heading->withValue("").withTitle("Heading title").at(10, 0);
  auto link = element(Role::link);
  link->description = "Link description";
  auto editable = element(Role::textArea);
  editable->settable = true;
  editable->at(5, 0).sized(500, 40);
  auto unknown = element(Role::textField);  // cannot say whether it is editable, nor how wide
  auto readOnly = element(Role::searchField);
  readOnly->settable = false;
  readOnly->withValue("Read-only value");
  auto emptyReadOnly = element(Role::comboBox);
  emptyReadOnly->settable = false;
  emptyReadOnly->withValue("");
  auto scroll = element(Role::scrollArea);
  scroll->at(7, 7);
  auto positionless = element(Role::text);
  positionless->withValue("At the parent's position");
  scroll->add(positionless);
  auto noRole = element(Role::unknown);

  window->add(valued)
      .add(heading)
      .add(withChild(link, "Link child"))
      .add(withChild(element(Role::cell), "Cell child"))
      .add(withChild(editable, "Inside the editor"))
      .add(unknown)
      .add(readOnly)
      .add(emptyReadOnly)
      .add(withChild(element(Role::button), "Button child"))
      .add(scroll)
      .add(withChild(noRole, "Under no role"));
  EXPECT_THAT(describe(collect()),
              ElementsAre("Value@1,0", "Heading title@10,0", "Link description@0,0", "Link child@0,0", "Cell child@0,0",
                          "<input 500>@5,0", "<input 0>@0,0", "Read-only value@0,0", "Button child@0,0",
                          "At the parent's position@7,7", "Under no role@0,0"));
}

TEST_F(AXTreeTest, RichBlobsQualifyByLengthAndFormatting) {
  const std::string flat = "a plain sentence that is long enough but flat";
  struct Case {
    std::optional<std::string> description, value, blob;
  };
  const Case cases[] = {
      {"  Steps:\n1. build the project\n2. test  \n", std::nullopt, "Steps:\n1. build the project\n2. test"},
      {"Use ```make``` to build the project", std::nullopt, "Use ```make``` to build the project"},
      {"Lists start with * bold item markers", std::nullopt, "Lists start with * bold item markers"},
      {"# Heading of a long document here", std::nullopt, "# Heading of a long document here"},
      {flat, "- a listed value that is long enough", "- a listed value that is long enough"},
      {flat, flat, std::nullopt},
      {std::string(28, 'a') + "\nb", std::nullopt, std::string(28, 'a') + "\nb"},
      {std::string(27, 'a') + "\nb", std::nullopt, std::nullopt},
      {[] {
         std::string s;
         for (int i = 0; i < 27; ++i) s += "e\u0301";
         return s + "\nb";
       }(),
       std::nullopt, std::nullopt},  // 29 characters in 83 bytes
  };
  for (const auto& c : cases) {
    auto group = element(Role::group);
    group->description = c.description;
    group->value = c.value;
    EXPECT_EQ(ax_reply::richBlob(*desktop, group), c.blob) << c.description.value_or("");
  }
}

TEST_F(AXTreeTest, ARichBlobStandsForItsSubtreeOnce) {
  const std::string blob = "Plan:\n- build the project\n- run the tests";
  auto first = element(Role::group);
  first->description = blob;
  first->at(0, 100).add(staticText("Plan:", 0, 100));
  auto second = element(Role::button);
  second->value = "\n" + blob;
  second->at(0, 200).add(staticText("repeated content", 0, 200));
  auto plain = element(Role::group);
  plain->description = "Short\n- list";
  plain->add(staticText("plain child", 0, 300));
  window->add(first).add(second).add(plain);
  EXPECT_THAT(describe(collect()), ElementsAre(blob + "@0,100", "repeated content@0,200", "plain child@0,300"));
}

TEST_F(AXTreeTest, TheWalkIsLimitedInDepth) {
  for (const auto& [leafDepth, found] : {std::pair{70, true}, std::pair{71, false}}) {
    app.windows.clear();
    auto parent = newWindow();
    for (int depth = 1; depth < leafDepth; ++depth) {
      auto group = element(Role::group);
      parent->add(group);
      parent = group;
    }
    parent->add(staticText("leaf", 0, 0));
    EXPECT_EQ(collect().size(), found ? 1u : 0u) << "leaf at depth " << leafDepth;
  }
}

TEST_F(AXTreeTest, TheWalkReadsTheNewest8000ElementsOverAllWindows) {
  struct Case {
    std::vector<int> textsPerWindow;
    std::size_t items;
    std::string last;
  };
  const Case cases[] = {
      {{7999}, 7999, "7998"},        // the window and its texts: 8000
      {{8000}, 8000, "7999"},        // the newest 8000: the window itself is passed over
      {{5000, 5000}, 7999, "4999"},  // the second window gets what the first left, its newest part
  };
  for (const auto& c : cases) {
    app.windows.clear();
    double row = 0;
    for (int count : c.textsPerWindow) {
      auto w = newWindow();
      for (int i = 0; i < count; ++i) w->add(staticText(std::to_string(i), 0, row++));
    }
    const auto items = collect();
    ASSERT_EQ(items.size(), c.items);
    EXPECT_EQ(items.back().text, c.last);
    if (c.textsPerWindow.size() == 2) EXPECT_EQ(items[5000].text, "2001") << "the second window's oldest are cut";
  }
}

TEST_F(AXTreeTest, OnlyWhatAPersonCanSeeIsReadAndRichTextComposersAreInputs) {
  window->sized(1000, 800);
  const auto hiddenText = [](const std::string& text) {
    auto e = staticText(text, 10, 20);
    e->hidden();
    return e;
  };
  auto hiddenGroup = element(Role::group, "hidden group");
  hiddenGroup->hidden().add(staticText("inside a hidden group", 10, 30));
  auto composer = element(Role::group, "rich composer");
  composer->at(10, 700).sized(900, 60).withStates({.editable = true, .focusable = true, .multiLine = true});
  auto draft = staticText("a draft in the composer", 10, 700);
  draft->withStates({.editable = true, .multiLine = true});
  composer->add(draft);
  auto besideLeft = staticText("a label far to the left", -10000, 40);
  besideLeft->sized(200, 20);
  auto besideRight = staticText("a label beyond the right edge", 1000, 50);
  besideRight->sized(200, 20);
  auto aboveView = staticText("the start of a long reply, scrolled up", 10, -400);
  aboveView->sized(600, 20);
  window->add(aboveView)
      .add(staticText("shown", 10, 10))
      .add(hiddenText("HIDDEN LABEL TEXT"))
      .add(hiddenGroup)
      .add(besideLeft)
      .add(besideRight)
      .add(composer);
  EXPECT_THAT(describe(collect()),
              ElementsAre("the start of a long reply, scrolled up@10,-400", "shown@10,10", "<input 900>@10,700"));

  // The budget counts shown elements only: 7,999 shown texts and the window, beside hidden ones.
  window->children.clear();
  for (int i = 0; i < 100; ++i) window->add(hiddenText("hidden"));
  for (int i = 0; i < 7999; ++i) window->add(staticText(std::to_string(i), 0, i));
  EXPECT_EQ(collect().size(), 7999u);
}

TEST_F(AXTreeTest, ChildrenComeFromEveryChildList) {
  auto shared = staticText("shared", 0, 0);
  auto listsAll = element(Role::group);
  listsAll->add(staticText("child", 0, 0)).add(shared);
  listsAll->childrenInNavigationOrder = {staticText("navigation, not read", 0, 0)};
  listsAll->contents = {shared, staticText("content", 0, 0), shared};
  auto navigationOnly = element(Role::group);
  navigationOnly->childrenInNavigationOrder = {staticText("navigation", 0, 0)};
  window->add(listsAll).add(navigationOnly);
  EXPECT_THAT(describe(collect()), ElementsAre("child@0,0", "shared@0,0", "content@0,0", "navigation@0,0"));
}

TEST_F(AXTreeTest, WithoutWindowsTheApplicationElementIsWalked) {
  app.windows.clear();
  app.root->add(staticText("in the application", 3, 4));
  EXPECT_THAT(describe(collect()), ElementsAre("in the application@3,4"));
  EXPECT_THAT(ax_reply::collectItems(*desktop, nullptr), IsEmpty());
}

// ---- The reader --------------------------------------------------------------

// A chat window: a sidebar, the prompt, interface chrome around a reply that the
// test writes, and the composer with a disclaimer under it.
class AXResponseReaderTest : public AXTreeTest {
 protected:
  AXResponseReaderTest() {
    auto composer = element(Role::textArea, "composer");
    composer->settable = true;
    composer->at(300, 700).sized(600, 80);
    window
        ->add(staticText("Fix the login bug", 10, 100))  // the chat's title in the sidebar
        .add(staticText("Fix the login bug", 600, 100))
        .add(staticText("Thinking", 300, 150))
        .add(reply)
        .add(staticText("Copy", 300, 300))
        .add(staticText("2 min ago", 400, 300))
        .add(composer)
        .add(staticText("ChatGPT can make mistakes. Check important info.", 300, 790));
  }
  std::unique_ptr<AXResponseReader> makeReader() {
    return std::make_unique<AXResponseReader>(desktop, 42, "  Fix the login bug\n");
  }

  FakeElementPtr reply = staticText("", 300, 200);
};

TEST_F(AXResponseReaderTest, AsksTheApplicationToExposeItsTreeOnConstructionAndEveryPoll) {
  auto reader = makeReader();
  EXPECT_TRUE(app.root->treeExposed);
  app.root->treeExposed = false;
  reader->pollStableReply();
  EXPECT_TRUE(app.root->treeExposed);
}

TEST_F(AXResponseReaderTest, ReturnsTheReplyAfterFourEqualReadings) {
  struct Step {
    std::string onScreen, status;
    std::optional<std::string> returned;
  };
  const std::string first = "Cafe\u0301 is ready";  // 13 characters, 15 bytes
  const std::string second = first + "!";
  const Step steps[] = {
      {"", "no reply yet", std::nullopt},
      {"Cafe\u0301", "growing (4 chars)", std::nullopt},
      {first, "growing (13 chars)", std::nullopt},
      {first, "stable 1/4 (13 chars)", std::nullopt},
      {first, "stable 2/4 (13 chars)", std::nullopt},
      {first, "stable 3/4 (13 chars)", std::nullopt},
      {second, "growing (14 chars)", std::nullopt},
      {second, "stable 1/4 (14 chars)", std::nullopt},
      {second, "stable 2/4 (14 chars)", std::nullopt},
      {second, "stable 3/4 (14 chars)", std::nullopt},
      {second, "stable 4/4 (14 chars)", second},
      {"", "no reply yet", std::nullopt},
      {second, "growing (14 chars)", std::nullopt},
  };
  auto reader = makeReader();
  EXPECT_EQ(reader->lastStatus(), "idle");
  int poll = 0;
  for (const auto& step : steps) {
    ++poll;
    reply->value = step.onScreen;
    EXPECT_EQ(reader->pollStableReply(), step.returned) << "poll " << poll;
    EXPECT_EQ(reader->lastStatus(), step.status) << "poll " << poll;
    EXPECT_EQ(reader->lastReply(), step.onScreen) << "poll " << poll;
  }
}

// An application that was not on the accessibility bus when the prompt was
// pasted (still starting) is looked up again at every poll until it is there.
TEST_F(AXResponseReaderTest, AnApplicationThatJoinsTheBusLaterIsRead) {
  auto lateDesktop = std::make_shared<FakeDesktop>(time->clock());
  AXResponseReader reader(lateDesktop, 42, "Fix the login bug");
  reply->value = "The session cookie expired.";
  EXPECT_EQ(reader.pollStableReply(), std::nullopt);
  EXPECT_EQ(reader.lastStatus(), "no reply yet");
  FakeApp& late = lateDesktop->addApp({"Chat", "com.example.chat", "", 42, true});
  late.windows.push_back(window);
  EXPECT_EQ(reader.pollStableReply(), std::nullopt);
  EXPECT_EQ(reader.lastStatus(), "growing (27 chars)");
  EXPECT_TRUE(late.root->treeExposed) << "its tree is asked for";
}

TEST_F(AXResponseReaderTest, ReadsNothingWithoutAccessibility) {
  reply->value = "An answer";
  auto reader = makeReader();
  app.root->treeExposed = false;
  desktop->trusted = false;
  EXPECT_EQ(reader->pollStableReply(), std::nullopt);
  EXPECT_EQ(reader->lastStatus(), "no Accessibility");
  EXPECT_EQ(reader->lastReply(), "");
  EXPECT_FALSE(app.root->treeExposed);
}

}  // namespace
}  // namespace deskwave::testing
