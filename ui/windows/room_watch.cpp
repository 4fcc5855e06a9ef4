#include "room_watch.h"

#include <QLineEdit>

#include "room_notice.h"
#include "widget_text.h"

namespace velodi::ui {

namespace {

// How much of a lost line the notice shows.
constexpr qsizetype kShownLength = 200;

// How many lost lines the notice names; of more it tells how many.
constexpr std::size_t kMostNamed = 5;
// The key of the notice about lines found gone.
const QString kLostKey = QStringLiteral("lost");
// The key of the notice about a reset of the room.
const QString kResetKey = QStringLiteral("reset");

QString shortened(const std::string& bytes) {
  QString line = to_widget(bytes);
  if (line.size() > kShownLength) line = line.left(kShownLength) + QStringLiteral("…");
  return line;
}

// The notice about lines found gone: each named, the count of those beyond kMostNamed, and
// which one went back into the input line, if one did. own of them were this copy's posts.
QString lost_text(const std::vector<std::string>& lines, std::size_t own, const std::string& put_back) {
  const QString why = QStringLiteral("（ロックの届かない別のコピーがファイルを書き直しました）");
  const QString whose = own == lines.size() ? QStringLiteral("送信した") : QString();
  QString text;
  if (lines.size() == 1) {
    text = QStringLiteral("%1行「%2」がチャットファイルから消えました%3。").arg(whose, shortened(lines[0]), why);
    if (!put_back.empty()) text += QStringLiteral("入力欄に戻したので、Enter でもう一度送れます。");
    return text;
  }
  text = QStringLiteral("%1 %2 行がチャットファイルから消えました%3：").arg(whose).arg(lines.size()).arg(why).trimmed();
  for (std::size_t i = 0; i < lines.size() && i < kMostNamed; ++i) text += QStringLiteral("「%1」").arg(shortened(lines[i]));
  if (lines.size() > kMostNamed) text += QStringLiteral("ほか %1 行").arg(lines.size() - kMostNamed);
  text += QStringLiteral("。");
  if (!put_back.empty()) {
    text += QStringLiteral("「%1」を入力欄に戻したので、Enter でもう一度送れます。").arg(shortened(put_back));
  }
  return text;
}

}  // namespace

RoomWatch::RoomWatch(QWidget* transcript, QLineEdit* input)
    : notice_(new RoomNotice(transcript)), input_(input) {
  // Closed, the notice of lost lines starts afresh with the next line found gone.
  QObject::connect(notice_, &RoomNotice::dismissed, notice_, [this](const QString& key) {
    if (key != kLostKey) return;
    lost_named_.clear();
    own_named_ = 0;
    put_back_.clear();
  });
}

void RoomWatch::show(const RoomFinding& finding) {
  if (finding.share && !keeps_machines_apart(*finding.share) && told_.insert(finding.chat).second) {
    notice_->show_notice(QStringLiteral("share:") + to_widget(finding.chat),
                         QString::fromStdString(share_warning(*finding.share)));
  }
  if (finding.reset) {
    QString text = QStringLiteral("入室中に部屋がリセットされました（チャットログの人数が 0 になっていました）。");
    if (finding.rejoined) text += QStringLiteral("入室し直しました。");
    notice_->show_notice(kResetKey, text);
  } else if (finding.rejoined) {
    // Wiped while the count says people are in: the lines are named below as lost; the count may
    // still have lost this copy's join (another copy reset the room and joined again first).
    notice_->show_notice(kResetKey, QStringLiteral("入室中に部屋の行がすべて消えました。入室し直しました。"));
  }
  if (finding.lost.empty() && finding.gone.empty()) return;
  for (const PostCheck::Lost& lost : finding.lost) {
    // The input line holds one line: only a line found gone while it is empty goes back. It
    // goes back selected, so that whatever is typed next replaces it rather than joining it.
    if (input_->text().isEmpty() && !input_->isReadOnly()) {
      input_->setText(QString::fromStdString(lost.typed));
      input_->selectAll();
      put_back_ = lost.line;
    }
    lost_named_.push_back(lost.line);
    ++own_named_;
  }
  lost_named_.insert(lost_named_.end(), finding.gone.begin(), finding.gone.end());
  // One notice for all of them, however many come: none pushes out another.
  notice_->show_notice(kLostKey, lost_text(lost_named_, own_named_, put_back_));
}

}  // namespace velodi::ui
