// The line list: an ordered list of text items, read from and written to files whole.
//
// The list keeps its file form itself: every item followed by CR LF, the last one included,
// with no conversion of any byte. An empty list is the empty text. Items are indexed from 0;
// an item added by the program may itself contain CR LF pairs and is then written as several
// lines. Keeping the file form (one buffer plus the start of each item) makes loading a file
// of well-formed lines a check without copying, and makes text() free. The check counts the
// lines as it goes; where each item starts is worked out only as far as items are asked for,
// so a caller that only writes the text back (a post) never pays for it, and one that shows the
// newest lines of a large file pays for those alone.
//
// Bytes in another form (a lone CR or LF, LF CR, no break at the end) are made into the file
// form once, where they were read when the buffer has the room, else in storage of the form's
// size; their lines too are indexed only as far as asked. Everything from a first NUL byte on is
// no line, but it is kept as it is (rest()), so that a rewrite can put it back after the lines.
//
// Lists share their bytes: a copy shares the original's, and a list made around another
// (around()) stands in the same buffer, in room left free before and after the other's text,
// so that a chat file read again after a post costs its new lines, not a copy of the old ones.
// The bytes of a text never change while any list holds them.
//
// Reading a list, even through its const members, may build its index: a list object is for
// one thread at a time, also for reading. Two lists that share bytes may be used on two
// threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velodi {

// Looks at bytes as they are read, piece by piece, for what a list needs to know to take them
// over: whether they already are the file form of their lines (every line ended by CR LF, no
// NUL), and how many lines that is. Each piece is looked at right after it was read, while it
// is still in the processor's cache, so a load makes one pass over memory instead of three.
class FormScan {
 public:
  // Looks at the bytes of text past those looked at before; the bytes before must be the same
  // ones, unchanged (text is the buffer being read into, as far as it has been read).
  void advance(std::string_view text);

 private:
  friend class LineList;
  std::size_t seen_ = 0;      // bytes looked at
  std::size_t breaks_ = 0;    // LF bytes among them
  bool irregular_ = false;    // a NUL, a CR without LF after it or an LF without CR before it
};

class LineList {
 public:
  LineList() = default;
  // A copy shares the original's bytes and their index: what one of them indexes, on whichever
  // thread, the other finds indexed (a search through the lines and the view that shows them).
  LineList(const LineList& other);
  LineList& operator=(const LineList& other);
  LineList(LineList&&) noexcept = default;
  LineList& operator=(LineList&&) noexcept = default;
  ~LineList() = default;

  // Splits file bytes into lines: CR LF, a lone CR and a lone LF each end one line; LF CR ends
  // a line and then an empty one; a last line without a break still counts; a break at the very
  // end adds no empty line; everything from the first NUL byte on is no line (it is the rest()).
  // When bytes already are the file form of the lines up to any NUL (every line ended by CR LF,
  // the NUL, if there is one, right after a CR LF) the list takes them over and bytes is left
  // empty, the rest standing right after the text, so that bytes() gives them back whole;
  // otherwise bytes is left as it was, so a caller that must keep the original can use it.
  static LineList from_bytes(std::string&& bytes);

  // The storage of a list, given up for a later list to reuse: its text and its line index.
  struct Storage {
    std::string text;
    std::vector<std::size_t> index;
  };
  // As from_bytes(bytes); the line index, when it is built, goes into index's storage, so that
  // a list that replaces another of about the same size needs no fresh memory for it. scan has
  // looked at some or all of bytes already (what is left it looks at now).
  static LineList from_bytes(std::string&& bytes, std::vector<std::size_t>&& index, FormScan scan);

  // Reads the same bytes again, handing them to each part by part until it answers false;
  // answers whether every byte was handed over.
  using ReadAgain = std::function<bool(const std::function<bool(std::string_view part)>& each_part)>;

  // As from_bytes, for the bytes [begin, begin + size) of buffer, which the list takes over (left
  // empty) when they are the file form, the bytes around them being room for lists made around
  // this one. Bytes in another form are made into the file form in buffer itself when its
  // storage has the room (and taken over likewise); else, with read_again, buffer's storage is
  // let go first and the bytes are read again into storage of the form's size with the same
  // room around it, so that the two are never held at once; without it the form is made in new
  // storage and buffer is left as it was.
  static LineList from_read(std::string&& buffer, std::size_t begin, std::size_t size,
                            std::vector<std::size_t>&& index, FormScan scan, const ReadAgain& read_again = {});

  // The lines of before, then the items of shown, then the lines of after, standing in shown's
  // buffer without a copy of shown's text, when the buffer has room before and after it that
  // no other list has taken and before and after are the file form of their lines (or empty).
  // Nothing otherwise (the caller then reads the file whole).
  static std::optional<LineList> around(const LineList& shown, std::string_view before, std::string_view after);

  // Number of items.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The item at index i, without its CR LF. The index must be below size().
  std::string_view item(std::size_t i) const;

  // Appends one item at the end.
  void add(std::string_view text);

  // The file form of the list: every item followed by CR LF.
  std::string_view text() const { return text_; }

  // The bytes the list was made from, from their first NUL byte on, as they were: no line holds
  // them. Empty when they held no NUL.
  std::string_view rest() const { return rest_; }

  // The text and the rest as one piece of bytes: for a list that from_bytes took its bytes over
  // for, those bytes as they were read. Empty when the rest does not stand right after the text.
  std::string_view bytes() const;

  // The index of the last item that holds a byte other than a space or a tab; nothing when no
  // item does. It is found from the end of the text, without indexing the items before it, and
  // kept: copies and lists made around this one keep it too, so that a list asked on one thread
  // costs nothing when asked again on another.
  std::optional<std::size_t> last_item_with_text() const;

  // Where item i begins in text(); start_of(size()) is the length of text(). i must not be
  // above size().
  std::size_t start_of(std::size_t i) const { return starts_through(i)[i]; }

  // Whether around(*this, ...) can have room at all: this list's text is the widest in its
  // buffer, with free bytes before and after it.
  bool has_room_around() const;

  // Whether the two lists' texts stand in one buffer.
  bool shares_bytes_with(const LineList& other) const { return block_ != nullptr && block_ == other.block_; }

  // Whether every item is the bytes between two LFs of text() (the first from its start), less
  // the CR before the second: no item added by the program held a CR or LF of its own. Then an
  // item holds no CR or LF, and the text can be searched as a whole.
  bool items_are_lines() const { return !items_hold_breaks_; }

  // Gives up the list's storage so that a later read can reuse it: the buffer its text stood
  // in, unless another list still shares it, and the index; the list is empty afterwards.
  Storage release();

 private:
  struct Block;
  struct Index;

  // Where each item begins in text_, at least as far as entry i (entry size() being
  // text_.size()); a list taken over from well-formed bytes indexes them as far as asked.
  const std::size_t* starts_through(std::size_t i) const;
  // A list of its own bytes, which add() may change, holding what it held.
  void own_bytes();
  // Where from_read may make another form: in buffer's own storage (when it has the room), there
  // only when that changes no byte (the bytes are the form up to a NUL), or in new storage.
  enum class FormPlace { in_buffer, in_buffer_if_unchanged, apart };
  // from_read, making a form where place allows.
  static LineList from_read(std::string&& buffer, std::size_t begin, std::size_t size,
                            std::vector<std::size_t>&& index, FormScan scan, const ReadAgain& read_again,
                            FormPlace place);
  // A list taking over the form made in buffer at [begin, begin + size), of count lines.
  static LineList taking_form(std::string&& buffer, std::size_t begin, std::size_t size, std::size_t count,
                              std::vector<std::size_t>&& index);

  std::shared_ptr<Block> block_;  // the buffer text_ stands in; none when empty
  std::string_view text_;
  // From the first NUL on (empty without one), and what keeps its bytes: the block itself when
  // they stand in it right after the text, so that they are held once.
  std::string_view rest_;
  std::shared_ptr<const void> rest_owner_;
  std::size_t count_ = 0;
  // Where the items start, as far as built; shared with the copies of the list. Made at the
  // first question when a list has none.
  mutable std::shared_ptr<Index> index_;
  bool items_hold_breaks_ = false;       // an added item held CR or LF: the index is not the LFs
  // last_item_with_text(), once found.
  mutable std::optional<std::optional<std::size_t>> last_with_text_;
};

// The item at index i. Raises EStringListError for an index below 0 or at or past the end.
std::string line(const LineList& list, long long i);

}  // namespace velodi
