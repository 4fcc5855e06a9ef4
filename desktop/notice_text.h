// The text of a line as a notification shows it: a notification server draws the body as text
// (or as markup), outside the window's own drawing, so what a line could make of it is taken out
// first.
#pragma once

#include <QString>
#include <string>

namespace velodi::desktop {

// text with every control character (C0, DEL, C1) and every direction control (the embeddings,
// overrides and isolates, and the direction marks) taken out, and, when it has more than most
// characters, cut at a boundary between characters as the user sees them (never inside a
// surrogate pair or a combined character) at most characters in, and "…" put after it.
QString notice_text(const QString& text, qsizetype most);

// text with the two characters that start markup ('&' and '<') written as entities, so that a
// server that reads markup in the body shows them as they are and takes nothing from a line as
// markup. A server that does not read markup shows the entities as they are written; the server
// a body goes to can be replaced at any time by one that reads markup.
QString markup_safe(const QString& text);

// The summary of a notification of lines in the room whose chat file is chat_path (its bytes, as
// set.dat names it): the program's name and the room's, the chat file's folder and its file
// name ("Velodi2 — team-a/chat.txt"), so that two rooms, or two copies in two rooms, are told
// apart in a list of notifications. Without a path, the program's name alone.
QString notice_summary(const QString& program, const std::string& chat_path);

}  // namespace velodi::desktop
