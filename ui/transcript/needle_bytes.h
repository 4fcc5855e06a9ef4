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
#include <array>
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

  // Picks the character whose forms are looked for first: the one whose forms the filter lets
  // through least often in text, the text to be searched, judged from a few stretches of it.
  void choose_anchor(std::string_view text);

  // A place in [from, to) of text where a form of the character looked for first starts a run
  // that may be the needle (the run itself may go on past to), in the first line that holds
  // one; npos when there is none. A call whose from is not a line's start must follow one whose
  // to was that from, so that no place is passed over.
  std::size_t next_candidate(std::string_view text, std::size_t from, std::size_t to) const;

  // Works out the encodings of every character (what the first needle made would), so that the
  // first search does not wait for it.
  static void prepare();

  // How many LF bytes text holds.
  static std::size_t count_breaks(std::string_view text);

 private:
  // The places where a form of one character of the needle may stand, told by two bytes side
  // by side: a form's last two (they tell its character best: a full-width letter's first two
  // are those of every full-width sign), or for a form of one byte, that byte and the first of a
  // form of the next character (any byte, for the needle's last character). Each pair lies at an
  // offset of its form's start (offset_in), so a place told is the start of a form that far back.
  //
  // The pairs are told apart sixteen or thirty-two places at a time by the four halves of their
  // two bytes (a table for each half, each of the 16 values giving a bit for each of up to eight
  // groups of pairs): a place goes through when one group has a bit in all four. Pairs put in
  // one group let through more than themselves (their halves mixed), so the groups are filled
  // to let through as few other pairs as they can; each place let through is compared with the
  // forms themselves.
  struct Filter {
    static constexpr int kAnyByte = -1;  // in pairs: no second byte asked for
    struct Pair {
      unsigned char first = 0;
      int second = kAnyByte;
    };
    std::vector<Pair> pairs;  // each once
    std::array<unsigned char, 16> first_low{}, first_high{}, second_low{}, second_high{};
    std::size_t most_offset = 0;  // the largest offset of a pair in its form
  };
  NeedleBytes() = default;
  // Where in form its pair lies (filter_for).
  static std::size_t offset_in(const std::string& form) { return form.size() >= 2 ? form.size() - 2 : 0; }
  Filter filter_for(std::size_t unit) const;
  // The places in [from, to) of text where a pair of filter stands (or may: see Filter), to
  // each in order until it answers true; answers that place, or npos.
  template <typename Each>
  static std::size_t scan(const Filter& filter, std::string_view text, std::size_t from, std::size_t to, Each each);
  // The same, thirty-two (sixteen) places at a time, on a processor that has AVX2 (SSSE3), from
  // at as far as whole blocks go: at is left where it stopped.
  template <typename Each>
  static std::size_t scan_wide(const Filter& filter, std::string_view text, std::size_t& at, std::size_t to,
                               Each& each);
  template <typename Each>
  static std::size_t scan_narrow(const Filter& filter, std::string_view text, std::size_t& at, std::size_t to,
                                 Each& each);
  // Whether the characters before the anchor end at end, and those after it start at begin.
  bool before_matches(std::string_view text, std::size_t end, std::size_t unit) const;
  bool after_matches(std::string_view text, std::size_t begin, std::size_t unit) const;

  std::vector<std::vector<std::string>> forms_;  // per character of the needle, its byte forms
  std::size_t anchor_ = 0;
  Filter filter_;
};

}  // namespace velodi::ui
