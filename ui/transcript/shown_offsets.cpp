#include "shown_offsets.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace velodi::ui {

namespace {

// Lines in a block: few enough that the lines of one are counted quickly at every question,
// many enough that walking the blocks of a room of millions of lines costs little.
constexpr std::size_t kBlockLines = 256;

}  // namespace

// A count apart: the blocks of a text as it stood at a reset, counted in order on a thread of its
// own. Part k is the k-th block of that text. The thread writes a part's characters before it
// moves `done` past it, and reads nothing the offsets' thread changes, so the parts below `done`
// are read without a lock; the mutex guards only `finished`, for wait_counted().
struct ShownOffsets::Count {
  Count(CountLines count, std::size_t lines) : chars((lines + kBlockLines - 1) / kBlockLines, -1) {
    thread = std::thread([this, count = std::move(count), lines]() mutable {
      for (std::size_t k = 0; k < chars.size() && !stop.load(std::memory_order_relaxed); ++k) {
        chars[k] = count(std::min(kBlockLines, lines - k * kBlockLines));
        done.store(k + 1, std::memory_order_release);
      }
      count = nullptr;  // lets go of the lines it held as soon as they are counted
      const std::lock_guard lock(mutex);
      finished = true;
      finished_changed.notify_all();
    });
  }
  ~Count() {
    stop.store(true, std::memory_order_relaxed);  // it stops within a block
    thread.join();
  }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  std::vector<long long> chars;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread thread;  // last: it starts once the rest is made
};

ShownOffsets::ShownOffsets(std::size_t lines, LineLength length, CountApart count_apart)
    : length_(std::move(length)), count_apart_(std::move(count_apart)) {
  reset(lines);
}

ShownOffsets::~ShownOffsets() = default;

void ShownOffsets::reset(std::size_t lines) {
  lines_ = lines;
  blocks_.clear();
  count_.reset();  // an older count apart stops: its text is gone
  CountLines apart = count_apart_ && lines > 0 ? count_apart_() : CountLines();
  blocks_.reserve(lines / kBlockLines + 1);
  for (std::size_t first = 0, part = 0; first < lines; first += kBlockLines, ++part) {
    blocks_.push_back(Block{std::min(kBlockLines, lines - first), -1, apart ? part : kNoPart});
  }
  if (apart) count_ = std::make_unique<Count>(std::move(apart), lines);
}

void ShownOffsets::lines_came_on_top(std::size_t on_top, std::size_t lines, std::optional<long long> below_chars) {
  const std::size_t old_lines = lines_;
  if (on_top + old_lines > lines) return reset(lines);  // not lines on top of these
  lines_ = lines;
  if (on_top > 0) {
    blocks_.insert(blocks_.begin(), Block{on_top, -1});
    merge_front();
  }
  if (const std::size_t below = lines - on_top - old_lines; below > 0) {
    blocks_.push_back(Block{below, below_chars.value_or(-1)});
    merge_back();
  }
}

void ShownOffsets::merge_front() {
  // The lines on top are counted here, where they are few and indexed: a block joined with
  // them is counted here too, whether or not a count apart would have counted it.
  while (blocks_.size() >= 2 && blocks_[0].lines + blocks_[1].lines <= kBlockLines) {
    Block& a = blocks_[0];
    Block& b = blocks_[1];
    const bool both = known(a) && known(b);
    const Block joined{a.lines + b.lines, both ? a.chars + b.chars : -1};
    blocks_.erase(blocks_.begin());
    blocks_[0] = joined;
  }
}

void ShownOffsets::merge_back() {
  // At the bottom, a block is joined only when that keeps its count: counting the lines of the
  // end here would index the whole text on this thread.
  while (blocks_.size() >= 2 && blocks_[blocks_.size() - 2].lines + blocks_.back().lines <= kBlockLines) {
    Block& a = blocks_[blocks_.size() - 2];
    Block& b = blocks_.back();
    const bool both = known(a) && known(b);
    if (!both && (a.part != kNoPart || b.part != kNoPart)) return;
    const Block joined{a.lines + b.lines, both ? a.chars + b.chars : -1};
    blocks_.pop_back();
    blocks_.back() = joined;
  }
}

bool ShownOffsets::known(Block& block) {
  if (block.chars < 0 && block.part != kNoPart && count_ && block.part < count_->done.load(std::memory_order_acquire)) {
    block.chars = count_->chars[block.part];
  }
  return block.chars >= 0;
}

long long ShownOffsets::counted(Block& block, std::size_t first) {
  if (known(block)) return block.chars;
  if (block.part != kNoPart) return -1;  // the count apart has not reached it
  long long chars = 0;
  for (std::size_t i = first; i < first + block.lines; ++i) chars += length_(i) + 1;
  block.chars = chars;
  return chars;
}

long long ShownOffsets::start_of(std::size_t line) {
  long long offset = 0;
  std::size_t first = 0;
  for (Block& block : blocks_) {
    if (line < first + block.lines) {
      if (!known(block) && block.part != kNoPart) return offset;  // the counted top ends here
      for (std::size_t i = first; i < line; ++i) offset += length_(i) + 1;
      return offset;
    }
    const long long chars = counted(block, first);
    if (chars < 0) return offset;
    offset += chars;
    first += block.lines;
  }
  return offset;
}

std::size_t ShownOffsets::line_at(long long offset) {
  long long start = 0;
  std::size_t first = 0;
  for (Block& block : blocks_) {
    const long long chars = counted(block, first);
    if (chars < 0) return first;  // past the counted top: its first line not counted yet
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

long long ShownOffsets::size() {
  if (lines_ == 0) return 0;
  long long total = 0;
  std::size_t first = 0;
  for (Block& block : blocks_) {
    const long long chars = counted(block, first);
    if (chars < 0) return total;  // the counted top, with the "\n" of its last line
    total += chars;
    first += block.lines;
  }
  return total - 1;
}

bool ShownOffsets::counted_all() {
  return std::all_of(blocks_.begin(), blocks_.end(), [this](Block& b) { return b.part == kNoPart || known(b); });
}

void ShownOffsets::wait_counted() {
  if (!count_) return;
  std::unique_lock lock(count_->mutex);
  count_->finished_changed.wait(lock, [this] { return count_->finished; });
}

}  // namespace velodi::ui
