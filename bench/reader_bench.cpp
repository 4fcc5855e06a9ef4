// reader_bench: what a screen reader costs the window's thread on a chat file of 100 MiB (about
// 1.7 million lines), and what the transcript costs when none runs.
//
//   BM_PostWithoutReader  a post shown in the transcript, with no reader running
//   BM_PostWithReader     the same with a reader running: the events for the new lines, then
//                         what a reader asks next (the character count, the line at the caret)
//   BM_FirstCount         the character count of a room just loaded, as the window's thread
//                         answers it: from the lines counted so far (the room is counted apart)
//   BM_CountApart         from that question until every line is counted, on the count's own
//                         thread: how long a reader hears a count that still grows
//   BM_LineAtTopOfNewRoom the line at the caret of a room just loaded: only the top counted
//
// The view runs on Qt's offscreen platform; the reader is switched on as a reader's bridge
// switches it on, and its events go nowhere.
#include <QAccessible>
#include <QApplication>
#include <benchmark/benchmark.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <string>

#include "accessibility.h"
#include "line_list.h"
#include "transcript_view.h"
#include "window_style.h"

namespace {

using velodi::LineList;

constexpr std::size_t kRoomBytes = 100u << 20;

LineList large_room() {
  LineList room;
  std::size_t bytes = 0;
  for (int i = 0; bytes < kRoomBytes; ++i) {
    const std::string line = i % 2 == 0 ? "taro >こんにちは、今日の会議は三時からです " + std::to_string(i)
                                        : "hana >ok, see you at three " + std::to_string(i);
    room.add(line);
    bytes += line.size() + 2;
  }
  return room;
}

LineList posted(const LineList& before, const std::string& line) {
  if (auto around = LineList::around(before, line + "\r\n", "\r\n")) return std::move(*around);
  LineList after;
  after.add(line);
  for (std::size_t i = 0; i < before.size(); ++i) after.add(before.item(i));
  after.add("");
  return after;
}

const LineList& room() {
  static const LineList r = large_room();
  return r;
}

void no_reader_events(QAccessibleEvent*) {}

void set_reader(bool running) {
  QAccessible::installUpdateHandler(running ? no_reader_events : nullptr);
  QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(running);
}

struct View {
  View() : widget(nullptr) {
    widget.setFont(velodi::ui::window_font());
    widget.resize(555, 361);
    widget.show();
    QApplication::processEvents();
  }
  QAccessibleTextInterface* text() { return QAccessible::queryAccessibleInterface(&widget)->textInterface(); }
  velodi::ui::TranscriptView widget;
};

void posts(benchmark::State& state, bool reader) {
  set_reader(reader);
  View view;
  view.widget.show_lines(room());
  if (reader) {
    benchmark::DoNotOptimize(view.text()->characterCount());  // counted once before
    view.widget.wait_shown_offsets();
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LineList next = posted(view.widget.lines(), "jiro >post " + std::to_string(++n));
    state.ResumeTiming();
    view.widget.show_lines(std::move(next));
    if (reader) {
      int start = 0;
      int end = 0;
      benchmark::DoNotOptimize(view.text()->characterCount());
      benchmark::DoNotOptimize(
          view.text()->textAtOffset(view.text()->cursorPosition(), QAccessible::LineBoundary, &start, &end));
    }
  }
  set_reader(false);
}

void BM_PostWithoutReader(benchmark::State& state) { posts(state, false); }
void BM_PostWithReader(benchmark::State& state) { posts(state, true); }

// Shows the room anew (a change that is not a post, so nothing counted is kept) before each
// question.
template <typename Ask>
void fresh_room(benchmark::State& state, Ask ask) {
  set_reader(true);
  View view;
  LineList other;
  other.add("--Velodi2 ChatSystem--");
  for (auto _ : state) {
    state.PauseTiming();
    view.widget.show_lines(other);
    view.widget.show_lines(room());
    state.ResumeTiming();
    ask(view);
  }
  set_reader(false);
}

void BM_FirstCount(benchmark::State& state) {
  fresh_room(state, [](View& view) { benchmark::DoNotOptimize(view.text()->characterCount()); });
}

void BM_CountApart(benchmark::State& state) {
  fresh_room(state, [](View& view) {
    benchmark::DoNotOptimize(view.text()->characterCount());
    view.widget.wait_shown_offsets();
  });
}

void BM_LineAtTopOfNewRoom(benchmark::State& state) {
  fresh_room(state, [](View& view) {
    int start = 0;
    int end = 0;
    benchmark::DoNotOptimize(
        view.text()->textAtOffset(view.text()->cursorPosition(), QAccessible::LineBoundary, &start, &end));
  });
}

BENCHMARK(BM_PostWithoutReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PostWithReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FirstCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CountApart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LineAtTopOfNewRoom)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  velodi::ui::install_accessibility();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
