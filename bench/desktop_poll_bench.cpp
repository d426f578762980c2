// One poll of the window reader through the real Linux backend (AT-SPI) on the
// fixture chat windows (GTK and Qt) with a transcript of 10, 300 and 3,000
// earlier messages, each window read both ways: as one tree in a few round
// trips (the product's way) and element by element, one call per attribute
// (the way a desktop without tree reads goes). Also the single accessibility
// read a per-element walk is made of. Run inside the private headless desktop:
//   tests/desktop/run_in_session.sh build/bench/desktop_poll_bench
// bench/ax_bus_calls.sh counts the bus messages and round trips of one poll.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "capture/ax_response_reader.h"
#include "desktop/fixture_app.h"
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
BENCHMARK(BM_SingleRoleRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
