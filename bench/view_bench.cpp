// view_bench: how long the transcript holds the window's thread for a chat file with one line of
// 10 MiB, a line anyone in the room can post.
//
//   BM_ShowLongLine  a reload that adds a post above the long line, and the paint that follows
//   BM_ResizeLongLine  a new width, and the paint that lays the lines in sight out again
//   BM_CopyLongLine  select all and copy: the whole line made into text for the clipboard
//
// Each takes the kind of line as its argument: 0 ASCII without spaces, 1 ASCII words, 2 Japanese.
// The view runs on Qt's offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <benchmark/benchmark.h>
#include <string>

#include "line_list.h"
#include "transcript_view.h"
#include "window_style.h"

namespace {

using velodi::LineList;

std::string long_line(int kind) {
  const std::string piece = kind == 0 ? "x" : kind == 1 ? "word " : "日本語のテキスト";
  std::string line;
  while (line.size() + piece.size() <= (10u << 20)) line += piece;
  return line;
}

// The transcript before and after one post above the long line.
struct Room {
  LineList before;
  LineList after;
};

Room room(int kind) {
  Room r;
  const std::string line = long_line(kind);
  r.before.add("hana >hello");
  r.before.add(line);
  r.before.add("--Velodi2 ChatSystem--");
  r.after.add("taro >hi");
  for (std::size_t i = 0; i < r.before.size(); ++i) r.after.add(r.before.item(i));
  r.after.add("");
  return r;
}

struct View {
  View() : widget(nullptr) {
    widget.setFont(velodi::ui::window_font());
    widget.resize(555, 361);
    widget.show();
    QApplication::processEvents();
  }
  velodi::ui::TranscriptView widget;
};

void label(benchmark::State& state) {
  static const char* const kinds[] = {"ascii, no spaces", "ascii words", "japanese"};
  state.SetLabel(kinds[state.range(0)]);
}

void BM_ShowLongLine(benchmark::State& state) {
  const Room r = room(static_cast<int>(state.range(0)));
  View view;
  bool after = false;
  for (auto _ : state) {
    state.PauseTiming();
    LineList next = after ? r.before : r.after;
    after = !after;
    state.ResumeTiming();
    view.widget.show_lines(std::move(next));
    view.widget.repaint();
  }
  label(state);
}

void BM_ResizeLongLine(benchmark::State& state) {
  const Room r = room(static_cast<int>(state.range(0)));
  View view;
  view.widget.show_lines(r.before);
  int width = 555;
  for (auto _ : state) {
    width = width == 555 ? 700 : 555;
    view.widget.resize(width, 361);
    view.widget.repaint();
  }
  label(state);
}

void BM_CopyLongLine(benchmark::State& state) {
  const Room r = room(static_cast<int>(state.range(0)));
  View view;
  view.widget.show_lines(r.before);
  for (auto _ : state) {
    view.widget.select_all();
    view.widget.copy();
  }
  label(state);
}

BENCHMARK(BM_ShowLongLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeLongLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyLongLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
