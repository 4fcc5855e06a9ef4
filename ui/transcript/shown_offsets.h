// Character offsets in a text made of lines joined by "\n", for a text too large to be put
// together, or counted whole at every question: the transcript as a screen reader reads it.
//
// The lines are counted in blocks of a few hundred. A block's characters are counted the first
// time an offset at or past it is asked for, and kept; within a block the lines are counted at
// each question. When lines come on top of the counted ones (a post), the counted blocks move
// down with their lines, so that the next question counts only the new lines.
//
// A large text is counted apart: given a way to count its lines on another thread (CountApart),
// the offsets count every block of the text as it stood at each reset on a thread of their own,
// from the top down, and a question takes what that count has reached. Until it reaches the
// end, the questions are answered from the counted lines at the top: the text as the offsets
// know it ends after the last line of the blocks counted so far (with that line's "\n", since
// more lines follow), and it grows as the count goes on, to be the whole text once it is done.
// A question never waits for the count: the window's thread is never held by it.
//
// States: counting apart (a count runs, the text known is its counted top) and counted (every
// block known); a reset starts a new count apart when the text is large, else everything is
// counted where it is asked, as before. The offsets object is for one thread; only the count
// apart runs on another, and it touches nothing but its own results.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velodi::ui {

class ShownOffsets {
 public:
  // The characters of line i, without its "\n"; it is asked only for lines that exist.
  using LineLength = std::function<long long(std::size_t line)>;
  // Counts lines in order from the top of a text, on the count's own thread: each call answers
  // the characters of the next `lines` lines, each with its "\n". It holds what it reads (a copy
  // of the lines), so that it stays valid while the text shown changes.
  using CountLines = std::function<long long(std::size_t lines)>;
  // Called at each reset on the offsets' thread: a CountLines for the lines as they stand now, to
  // be counted apart, or an empty one when they are few enough to be counted where asked.
  using CountApart = std::function<CountLines()>;

  // Offsets over `lines` lines, none counted yet; with count_apart, a large text is counted on a
  // thread of the offsets' own.
  ShownOffsets(std::size_t lines, LineLength length, CountApart count_apart = {});
  ~ShownOffsets();
  ShownOffsets(const ShownOffsets&) = delete;
  ShownOffsets& operator=(const ShownOffsets&) = delete;

  // The lines changed: there are `lines` now, and the old ones stand unchanged from line
  // `on_top` on (new lines came above them, and maybe below). What was counted is kept.
  // below_chars, when given, is the characters of the lines below the old ones, each with its
  // "\n", so that they need not be counted one by one.
  void lines_came_on_top(std::size_t on_top, std::size_t lines, std::optional<long long> below_chars = std::nullopt);
  // Any other change: there are `lines` lines, none counted.
  void reset(std::size_t lines);

  std::size_t lines() const { return lines_; }
  // Where line i starts; for i == lines(), the size plus one (after a last "\n" that is not
  // there). While a count apart has not reached line i: where the counted top ends.
  long long start_of(std::size_t line);
  // The line holding offset: the line whose characters or "\n" it falls on; the last line for
  // an offset at or past the end, 0 when there are no lines. While a count apart runs, an
  // offset past the counted top is on the first line not counted yet.
  std::size_t line_at(long long offset);
  // Characters in all: the lines and the "\n" between each two. While a count apart runs: the
  // characters of the counted top, its last line's "\n" included.
  long long size();
  // Whether every line is counted, so that the answers are the whole text's.
  bool counted_all();
  // Blocks the caller until a count apart has counted every line (tests and benchmarks only: the
  // window never waits for it).
  void wait_counted();

 private:
  static constexpr std::size_t kNoPart = static_cast<std::size_t>(-1);
  struct Block {
    std::size_t lines;
    long long chars;           // the lines' characters with a "\n" each; -1 until counted
    std::size_t part = kNoPart;  // the part of the count apart that counts it, if one does
  };
  struct Count;
  // The block's characters: counted here when no count apart counts it, else taken from the
  // count; -1 when the count has not reached it yet.
  long long counted(Block& block, std::size_t first);
  // Whether the block's characters are known without counting here.
  bool known(Block& block);
  // Joins the first two blocks, or the last two, while they hold no more than a block's lines.
  void merge_front();
  void merge_back();

  LineLength length_;
  CountApart count_apart_;
  std::size_t lines_ = 0;
  std::vector<Block> blocks_;
  std::unique_ptr<Count> count_;  // the count apart of the last reset, while one was made
};

}  // namespace velodi::ui
