// A search's needle as the bytes a room's lines may hold it in, so that a search goes through a
// room's text as it was read and decodes only the lines that may hold a match.
//
// A line shows a character only where its bytes hold that character's encoding: UTF-8, or one of
// code page 932's codes for it (a few characters have two), whichever encoding the line is shown
// in. Matching folds (text_match.h), so each character of the needle stands for every character
// that folds to it (a, A, ａ and Ａ for a). A line whose bytes hold no run of such encodings, one
// for each character of the needle in turn, cannot match; a line that holds one may (in code
// page 932 a run can start on the second byte of a character, and a line's bytes may read in
// either encoding), and is decoded to be counted as the search counts (TranscriptSearch::count_in).
// The forms hold no CR, LF or NUL, so a run never crosses a line's end.
//
// The encodings of every character are worked out once per process, at the first needle made.
#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velodi::ui {

class NeedleBytes {
 public:
  // The byte forms of needle (folded, as a search takes it); nothing when a line must be decoded
  // to tell whether it matches: an empty needle, or one holding the replacement mark (which
  // stands for bytes that are no character), a CR, an LF, a NUL or half of a surrogate pair.
  static std::optional<NeedleBytes> of(const QString& needle);

  // Picks the character whose forms are looked for first: the one (with the first byte of the
  // character after it) that starts least often in text, the text to be searched, judged from a
  // few stretches of it.
  void choose_anchor(std::string_view text);

  // The first place in [from, to) of text where a form of the character looked for first starts
  // a run that may be the needle (the run itself may go on past to); npos when there is none.
  // The place lies in the line that may match.
  std::size_t next_candidate(std::string_view text, std::size_t from, std::size_t to) const;

  // Works out the encodings of every character (what the first needle made would), so that the
  // first search does not wait for it.
  static void prepare();

  // How many LF bytes text holds.
  static std::size_t count_breaks(std::string_view text);

 private:
  // The places where a form of one character of the needle may start, told by two bytes: a
  // form's first two, or for a form of one byte, that byte and the first of a form of the next
  // character (any byte, for a needle of one character).
  struct Filter {
    static constexpr unsigned char kAnyByte = 0xFF;  // in pairs: no second byte asked for
    std::vector<char> firsts;   // the first bytes, each once
    std::vector<char> seconds;  // the second bytes, each once
    std::vector<std::pair<unsigned char, unsigned char>> pairs;  // indexes into both
  };
  NeedleBytes() = default;
  Filter filter_for(std::size_t unit) const;
  // The places in [from, to) of text that filter lets through, to each in order until it answers
  // true; answers that place, or npos.
  template <typename Each>
  static std::size_t scan(const Filter& filter, std::string_view text, std::size_t from, std::size_t to, Each each);
  // The same, thirty-two places at a time, on a processor that has AVX2, from at as far as
  // whole blocks go: at is left where it stopped.
  template <typename Each>
  static std::size_t scan_wide(const Filter& filter, std::string_view text, std::size_t& at, std::size_t to,
                               Each& each);
  // Whether the characters before the anchor end at end, and those after it start at begin.
  bool before_matches(std::string_view text, std::size_t end, std::size_t unit) const;
  bool after_matches(std::string_view text, std::size_t begin, std::size_t unit) const;

  std::vector<std::vector<std::string>> forms_;  // per character of the needle, its byte forms
  std::size_t anchor_ = 0;
  Filter filter_;
};

}  // namespace velodi::ui
