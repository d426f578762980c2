// One poll of the window reader through the real Linux backend (AT-SPI) on the
// fixture chat windows (GTK and Qt) with a transcript of 10, 300 and 3,000
// earlier messages, each window read both ways: as one tree in a few round
// trips (the product's way) and element by element, one call per attribute
// (the way a desktop without tree reads goes). Also the single accessibility
// read a per-element walk is made of. The same poll, and the composer search,
// on the chat page in Chromium (textarea and contenteditable composers, 0, 300
// and 3,000 earlier messages). Run inside the private headless desktop:
//   tests/desktop/run_in_session.sh build/bench/desktop_poll_bench
// bench/ax_bus_calls.sh counts the bus messages and round trips of one poll.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "capture/ax_response_reader.h"
#include "desktop/fixture_app.h"
#include "inject/composer_search.h"
#include "platform/desktop/linux/linux_desktop.h"

namespace {

using namespace deskwave;
using namespace deskwave::testing;

// A desktop's accessibility without its tree reads: the reader walks element by element.
class PerElement final : public Accessibility {
 public:
  explicit PerElement(std::shared_ptr<Desktop> desktop) : d_(std::move(desktop)) {}
  bool isTrusted() override { return d_->isTrusted(); }
  void promptForTrust() override { d_->promptForTrust(); }
  UiElement applicationElement(std::int32_t pid) override { return d_->applicationElement(pid); }
  std::optional<Role> role(const UiElement& e) override { return d_->role(e); }
  std::optional<std::string> text(const UiElement& e, TextAttribute a) override { return d_->text(e, a); }
  std::vector<UiElement> related(const UiElement& e, Relation r) override { return d_->related(e, r); }
  std::optional<ScreenPoint> position(const UiElement& e) override { return d_->position(e); }
  std::optional<ScreenSize> size(const UiElement& e) override { return d_->size(e); }
  std::optional<bool> isValueSettable(const UiElement& e) override { return d_->isValueSettable(e); }
  void focus(const UiElement& e) override { d_->focus(e); }
  void exposeTree(const UiElement& e) override { d_->exposeTree(e); }
  void press(const UiElement& e) override { d_->press(e); }
  bool sameElement(const UiElement& a, const UiElement& b) override { return d_->sameElement(a, b); }

 private:
  std::shared_ptr<Desktop> d_;
};

struct Session {
  Session(FixtureKind kind, int earlierMessages)
      : fixture(kind, {"FIXTURE_EARLIER_MESSAGES=" + std::to_string(earlierMessages)}),
        desktop(openLinuxDesktop([](const std::string&) {})) {
    // Qt registers its tree on the bus a moment after the window shows.
    waitUntil(
        [&] {
          const auto app = desktop->applicationElement(fixture.pid());
          return app && !desktop->related(app, Relation::windows).empty();
        },
        std::chrono::seconds(30));
  }
  FixtureApp fixture;
  std::shared_ptr<Desktop> desktop;
};

// Marks a stretch of the process's system calls for a tracer (bench/ax_bus_calls.sh):
// a write to no file, which fails and does nothing else.
void mark(std::string_view text) { [[maybe_unused]] auto ignored = ::write(-1, text.data(), text.size()); }

// Arguments: the toolkit (0 GTK, 1 Qt), earlier messages, the way (0 per element, 1 as one tree).
void BM_ReaderPoll(benchmark::State& state) {
  if (!inTestSession()) return state.SkipWithError("run under tests/desktop/run_in_session.sh");
  const auto kind = state.range(0) == 0 ? FixtureKind::gtkChat : FixtureKind::qtChat;
  Session session(kind, static_cast<int>(state.range(1)));
  std::shared_ptr<Accessibility> accessibility = session.desktop;
  if (state.range(2) == 0) accessibility = std::make_shared<PerElement>(session.desktop);
  AXResponseReader reader(accessibility, session.fixture.pid(), "Earlier message 3");
  reader.pollStableReply();  // the first poll finds the application; the measured ones only read
  mark("DW-POLL-BEGIN");
  for (auto _ : state) benchmark::DoNotOptimize(reader.pollStableReply());
  mark("DW-POLL-END");
  // Both ways must read the same reply; a window too long for its reply to
  // show reads none either way (the Qt one of 3,000 messages).
  state.counters["reply_chars"] = static_cast<double>(reader.lastReply().size());
  state.SetLabel(std::string(state.range(0) == 0 ? "gtk" : "qt") + (state.range(2) == 0 ? " per element" : " tree"));
}
BENCHMARK(BM_ReaderPoll)->ArgsProduct({{0, 1}, {10, 300, 3000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleRoleRead(benchmark::State& state) {
  if (!inTestSession()) return state.SkipWithError("run under tests/desktop/run_in_session.sh");
  Session session(FixtureKind::gtkChat, 0);
  const auto app = session.desktop->applicationElement(session.fixture.pid());
  const auto windows = session.desktop->related(app, Relation::windows);
  if (windows.empty()) return state.SkipWithError("no window");
  for (auto _ : state) benchmark::DoNotOptimize(session.desktop->role(windows[0]));
}
// The chat page in Chromium with a conversation of N earlier messages.
struct PageSession {
  PageSession(const std::string& composer, int earlierMessages)
      : fixture(FixtureKind::chromiumChat, {"ACCESSIBILITY_ENABLED=1"},
                {"composer=" + composer, "messages=" + std::to_string(earlierMessages),
                 "--force-renderer-accessibility"}),
        desktop(openLinuxDesktop([](const std::string&) {})) {
    waitUntil([&] { return findComposer(*desktop, fixture.applicationPid()).composer != nullptr; },
              std::chrono::seconds(60));
  }
  FixtureApp fixture;
  std::shared_ptr<Desktop> desktop;
};

std::string pageLabel(const benchmark::State& state) {
  return std::string(state.range(0) == 0 ? "textarea" : "contenteditable") + ", " + std::to_string(state.range(1)) +
         " messages";
}

// Arguments: the composer (0 textarea, 1 contenteditable), earlier messages.
// One poll of the window reader for the reply to the last earlier question.
void BM_ChromiumReaderPoll(benchmark::State& state) {
  if (!inTestSession()) return state.SkipWithError("run under tests/desktop/run_in_session.sh");
  const auto messages = static_cast<int>(state.range(1));
  PageSession session(state.range(0) == 0 ? "textarea" : "contenteditable", messages);
  const auto last = std::max(0, messages - 2);  // the questions have the even numbers
  AXResponseReader reader(session.desktop, session.fixture.applicationPid(),
                          "Earlier question " + std::to_string(last) + " about");
  reader.pollStableReply();
  for (auto _ : state) benchmark::DoNotOptimize(reader.pollStableReply());
  state.counters["reply_chars"] = static_cast<double>(reader.lastReply().size());
  state.SetLabel(pageLabel(state));
}
BENCHMARK(BM_ChromiumReaderPoll)
    ->ArgsProduct({{0, 1}, {0, 300, 3000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One search for the composer (the paste pipeline's first step).
void BM_ChromiumComposerSearch(benchmark::State& state) {
  if (!inTestSession()) return state.SkipWithError("run under tests/desktop/run_in_session.sh");
  PageSession session(state.range(0) == 0 ? "textarea" : "contenteditable", static_cast<int>(state.range(1)));
  ComposerSearch found;
  for (auto _ : state)
    benchmark::DoNotOptimize(found = findComposer(*session.desktop, session.fixture.applicationPid()));
  state.counters["looked_at"] = static_cast<double>(found.looked);
  state.counters["found"] = found.composer ? 1 : 0;
  state.SetLabel(pageLabel(state));
}
BENCHMARK(BM_ChromiumComposerSearch)
    ->ArgsProduct({{0, 1}, {0, 300, 3000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SingleRoleRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
