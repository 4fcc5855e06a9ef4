#include "room_watch.h"

#include <QLineEdit>
#include <exception>
#include <thread>

#include "line_file.h"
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

QString shortened(const std::string& bytes) {
  QString line = to_widget(bytes);
  if (line.size() > kShownLength) line = line.left(kShownLength) + QStringLiteral("…");
  return line;
}

// The notice about this copy's lines found gone: each named, the count of those beyond
// kMostNamed, and which one went back into the input line, if one did.
QString lost_text(const std::vector<std::string>& lines, const std::string& put_back) {
  const QString why = QStringLiteral("（ロックの届かない別のコピーがファイルを書き直しました）");
  QString text;
  if (lines.size() == 1) {
    text = QStringLiteral("送信した行「%1」がチャットファイルから消えました%2。").arg(shortened(lines[0]), why);
    if (!put_back.empty()) text += QStringLiteral("入力欄に戻したので、Enter でもう一度送れます。");
    return text;
  }
  text = QStringLiteral("送信した %1 行がチャットファイルから消えました%2：").arg(lines.size()).arg(why);
  for (std::size_t i = 0; i < lines.size() && i < kMostNamed; ++i) text += QStringLiteral("「%1」").arg(shortened(lines[i]));
  if (lines.size() > kMostNamed) text += QStringLiteral("ほか %1 行").arg(lines.size() - kMostNamed);
  text += QStringLiteral("。");
  if (!put_back.empty()) {
    text += QStringLiteral("「%1」を入力欄に戻したので、Enter でもう一度送れます。").arg(shortened(put_back));
  }
  return text;
}

}  // namespace

ShareClassifier& share_classifier() {
  static ShareClassifier classifier = [](const std::string& path) { return share_kind(path); };
  return classifier;
}

RoomWatch::RoomWatch(QWidget* transcript, QLineEdit* input)
    : notice_(new RoomNotice(transcript)), input_(input) {
  // Closed, the notice of lost lines starts afresh with the next line found gone.
  QObject::connect(notice_, &RoomNotice::dismissed, notice_, [this](const QString& key) {
    if (key != kLostKey) return;
    lost_named_.clear();
    put_back_.clear();
  });
}

void RoomWatch::posted(const std::string& chat, const std::string& line, const std::string& typed,
                       const LineList& below) {
  check_.posted(chat, line, typed, below);
}

RoomFinding RoomWatch::look(const std::string& chat, const LineList& loaded) {
  RoomFinding finding;
  finding.chat = chat;
  if (chat != classified_) {
    classified_ = chat;
    finding.share = share_classifier()(chat);
  }
  try {
    finding.lost = check_.look(chat, loaded, [&chat] {
      std::this_thread::sleep_for(PostCheck::kSecondLook);
      return load(chat, FileKind::room);
    });
  } catch (const std::exception&) {
    // The second read failed: the posts stay watched, and the next load looks again.
  }
  return finding;
}

void RoomWatch::show(const RoomFinding& finding) {
  if (finding.share && !keeps_machines_apart(*finding.share) && told_.insert(finding.chat).second) {
    notice_->show_notice(QStringLiteral("share:") + to_widget(finding.chat),
                         QString::fromStdString(share_warning(*finding.share)));
  }
  if (finding.lost.empty()) return;
  for (const PostCheck::Lost& lost : finding.lost) {
    // The input line holds one line: only a line found gone while it is empty goes back. It
    // goes back selected, so that whatever is typed next replaces it rather than joining it.
    if (input_->text().isEmpty() && !input_->isReadOnly()) {
      input_->setText(QString::fromStdString(lost.typed));
      input_->selectAll();
      put_back_ = lost.line;
    }
    lost_named_.push_back(lost.line);
  }
  // One notice for all of them, however many come: none pushes out another.
  notice_->show_notice(kLostKey, lost_text(lost_named_, put_back_));
}

}  // namespace velodi::ui
