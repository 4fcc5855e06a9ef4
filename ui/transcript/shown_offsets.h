// Character offsets in a text made of lines joined by "\n", for a text too large to be put
// together, or counted whole at every question: the transcript as a screen reader reads it.
//
// The lines are counted in blocks of a few hundred. A block's characters are counted the first
// time an offset at or past it is asked for, and kept; within a block the lines are counted at
// each question. When lines come on top of the counted ones (a post), the counted blocks move
// down with their lines, so that the next question counts only the new lines.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace velodi::ui {

class ShownOffsets {
 public:
  // The characters of line i, without its "\n"; it is asked only for lines that exist.
  using LineLength = std::function<long long(std::size_t line)>;

  // Offsets over `lines` lines, none counted yet.
  ShownOffsets(std::size_t lines, LineLength length);

  // The lines changed: there are `lines` now, and the old ones stand unchanged from line
  // `on_top` on (new lines came above them, and maybe below). What was counted is kept.
  void lines_came_on_top(std::size_t on_top, std::size_t lines);
  // Any other change: there are `lines` lines, none counted.
  void reset(std::size_t lines);

  std::size_t lines() const { return lines_; }
  // Where line i starts; for i == lines(), the size plus one (after a last "\n" that is not
  // there).
  long long start_of(std::size_t line);
  // The line holding offset: the line whose characters or "\n" it falls on; the last line for
  // an offset at or past the end, 0 when there are no lines.
  std::size_t line_at(long long offset);
  // Characters in all: the lines and the "\n" between each two.
  long long size();

 private:
  struct Block {
    std::size_t lines;
    long long chars;  // the lines' characters with a "\n" each; -1 until counted
  };
  long long counted(Block& block, std::size_t first);
  // Joins the first two blocks, or the last two, while they hold no more than a block's lines.
  void merge_front();
  void merge_back();

  LineLength length_;
  std::size_t lines_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace velodi::ui
