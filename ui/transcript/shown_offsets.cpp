#include "shown_offsets.h"

#include <algorithm>
#include <utility>

namespace velodi::ui {

namespace {

// Lines in a block: few enough that the lines of one are counted quickly at every question,
// many enough that walking the blocks of a room of millions of lines costs little.
constexpr std::size_t kBlockLines = 256;

}  // namespace

ShownOffsets::ShownOffsets(std::size_t lines, LineLength length) : length_(std::move(length)) { reset(lines); }

void ShownOffsets::reset(std::size_t lines) {
  lines_ = lines;
  blocks_.clear();
  blocks_.reserve(lines / kBlockLines + 1);
  for (std::size_t first = 0; first < lines; first += kBlockLines) {
    blocks_.push_back(Block{std::min(kBlockLines, lines - first), -1});
  }
}

void ShownOffsets::lines_came_on_top(std::size_t on_top, std::size_t lines) {
  const std::size_t old_lines = lines_;
  if (on_top + old_lines > lines) return reset(lines);  // not lines on top of these
  lines_ = lines;
  if (on_top > 0) {
    blocks_.insert(blocks_.begin(), Block{on_top, -1});
    merge_front();
  }
  if (const std::size_t below = lines - on_top - old_lines; below > 0) {
    blocks_.push_back(Block{below, -1});
    merge_back();
  }
}

void ShownOffsets::merge_front() {
  while (blocks_.size() >= 2 && blocks_[0].lines + blocks_[1].lines <= kBlockLines) {
    const Block& a = blocks_[0];
    const Block& b = blocks_[1];
    const Block joined{a.lines + b.lines, a.chars >= 0 && b.chars >= 0 ? a.chars + b.chars : -1};
    blocks_.erase(blocks_.begin());
    blocks_[0] = joined;
  }
}

void ShownOffsets::merge_back() {
  while (blocks_.size() >= 2 && blocks_[blocks_.size() - 2].lines + blocks_.back().lines <= kBlockLines) {
    const Block& a = blocks_[blocks_.size() - 2];
    const Block& b = blocks_.back();
    const Block joined{a.lines + b.lines, a.chars >= 0 && b.chars >= 0 ? a.chars + b.chars : -1};
    blocks_.pop_back();
    blocks_.back() = joined;
  }
}

long long ShownOffsets::counted(Block& block, std::size_t first) {
  if (block.chars < 0) {
    long long chars = 0;
    for (std::size_t i = first; i < first + block.lines; ++i) chars += length_(i) + 1;
    block.chars = chars;
  }
  return block.chars;
}

long long ShownOffsets::start_of(std::size_t line) {
  long long offset = 0;
  std::size_t first = 0;
  for (Block& block : blocks_) {
    if (line < first + block.lines) {
      for (std::size_t i = first; i < line; ++i) offset += length_(i) + 1;
      return offset;
    }
    offset += counted(block, first);
    first += block.lines;
  }
  return offset;
}

std::size_t ShownOffsets::line_at(long long offset) {
  long long start = 0;
  std::size_t first = 0;
  for (Block& block : blocks_) {
    const long long chars = counted(block, first);
    if (offset < start + chars) {
      const std::size_t last = first + block.lines - 1;
      for (std::size_t i = first; i < last; ++i) {
        start += length_(i) + 1;
        if (offset < start) return i;
      }
      return last;
    }
    start += chars;
    first += block.lines;
  }
  return lines_ > 0 ? lines_ - 1 : 0;
}

long long ShownOffsets::size() { return lines_ > 0 ? start_of(lines_) - 1 : 0; }

}  // namespace velodi::ui
