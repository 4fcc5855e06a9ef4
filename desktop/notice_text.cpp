/*
 * Prepares strings for desktop notifications by filtering, shortening and escaping them. The
 * summary runs the room's name through the same filter and cut as any other text, but leaves
 * markup escaping to the caller.
 */
#include "notice_text.h"

#include <QFile>
#include <QTextBoundaryFinder>
#include <filesystem>

namespace velodi::desktop {

namespace {

// A room's name in a summary is cut past this (a notification shows one line of it).
constexpr qsizetype kMostSummaryCharacters = 60;

bool taken_out(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

QString notice_text(const QString& text, qsizetype most) {
  QString kept;
  kept.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A valid surrogate pair is copied whole, and ++i steps over its second half so that it isn't
    // visited again.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      kept.append(c);
      kept.append(text.at(++i));
      continue;
    }
    if (!taken_out(c.unicode())) kept.append(c);
  }
  // Measured after the filtering, in UTF-16 units, so characters taken out don't count towards
  // most.
  if (kept.size() <= most) return kept;
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, kept);
  characters.setPosition(static_cast<int>(most));
  if (!characters.isAtBoundary()) characters.toPreviousBoundary();
  // Position 0 means the first character alone is longer than most; cutting there would leave
  // nothing but the ellipsis.
  const qsizetype cut = characters.position() > 0 ? characters.position() : most;
  return kept.left(cut) + QStringLiteral("…");
}

QString markup_safe(const QString& text) {
  QString safe;
  safe.reserve(text.size());
  // One pass over the input, so an '&' just written is not escaped again: "a<b&c" gives
  // "a&lt;b&amp;c".
  for (const QChar c : text) {
    if (c == QLatin1Char('&')) {
      safe += QStringLiteral("&amp;");
    } else if (c == QLatin1Char('<')) {
      safe += QStringLiteral("&lt;");
    } else {
      safe += c;
    }
  }
  return safe;
}

QString notice_summary(const QString& program, const std::string& chat_path) {
  const std::filesystem::path path(chat_path);
  const std::string file = path.filename().string();
  if (file.empty()) return program;
  const std::string folder = path.parent_path().filename().string();
  // File names are bytes; the desktop gets them as the file system's encoding reads them.
  const QString room = QFile::decodeName(QByteArray::fromStdString(folder.empty() ? file : folder + "/" + file));
  return program + QStringLiteral(" — ") + notice_text(room, kMostSummaryCharacters);
}

}  // namespace velodi::desktop
