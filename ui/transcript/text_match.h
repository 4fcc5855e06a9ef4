// Finding things in a line's text as shown: a search's matches, this copy's handle name, web
// addresses.
//
// Matching folds both sides the same way: the full-width forms of ASCII (Ａ, ｂ, ３, ！ and the
// ideographic space) count as their ASCII, and Latin letters match whatever their case;
// Japanese is taken as it stands (hiragana and katakana, full- and half-width katakana differ).
// Folding maps each UTF-16 unit to one, so a position in folded text is the same position in
// the text itself. These functions use no widget and may run on any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>
#include <cstddef>
#include <vector>

namespace velodi::ui {

// text folded for matching, unit for unit.
QString folded(QStringView text);
// Folds text in place.
void fold_in_place(QString& text);

// The positions of the matches of needle (folded already) in folded_text, from the start, not
// overlapping. An empty needle matches nowhere.
std::vector<int> match_positions(QStringView folded_text, QStringView needle);
// How many matches match_positions would find, without keeping them.
std::size_t match_count(QStringView folded_text, QStringView needle);

// Whether c is a Japanese character: kana (full- and half-width), kanji and their marks.
bool is_japanese(char32_t c);

// The places where name (as set.dat holds it, decoded) stands in text as a whole word or
// between Japanese characters: beside each end there is the text's edge, a character that is
// no letter or digit, or a Japanese character; a letter or digit beside a Latin end (taro in
// "tarot") does not count. Matched as a search is. Each place is a start; the length is the
// name's.
std::vector<int> name_positions(QStringView text, QStringView name);

// A web address in a line: where it stands and the address itself, as it stands there.
struct Link {
  int start = 0;
  int length = 0;
  QString url;
};

// The web addresses in text: each beginning with http://, https://, ftp:// (something after
// it) or mailto: (an address with @ after it), the scheme in any case and not the end of a
// longer word; each runs to the first space, control character (the direction controls among
// them, which could make it look like another address), backslash (which a Japanese font draws
// as ¥, and which a browser reads as /) or one of < > " ` { } |, without the punctuation that
// ends a sentence (. , ; : ! ? ' and a closing bracket that opens nowhere in the address). It
// takes the characters of an IRI: past the host (in the path, query and fragment), letters,
// digits and marks beyond ASCII (Japanese words among them), which link_address encodes; any
// other character beyond ASCII (Japanese punctuation and brackets, symbols, the ideographic
// space) ends it, and the host itself, like a mailto: address, is ASCII. A mailto: link ends before its ? (the headers,
// attach= among them, are left out: a click gives the mail program only the address). An
// address with a user name or password before its host (http://user:pass@host/) is no link:
// what it shows first is not where it leads.
std::vector<Link> find_links(QStringView text);

// The address a click on link opens, the one its tooltip shows and "Copy Link" copies:
// QUrl::FullyEncoded of it is what the desktop's handler is given.
QUrl link_address(const Link& link);
// That address as text, as the handler gets it.
QString link_address_text(const Link& link);

}  // namespace velodi::ui
