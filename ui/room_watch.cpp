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

QString lost_text(const PostCheck::Lost& lost, bool put_back) {
  QString line = to_widget(lost.line);
  if (line.size() > kShownLength) line = line.left(kShownLength) + QStringLiteral("…");
  QString text = QStringLiteral("送信した行「%1」がチャットファイルから消えました（ロックの届かない別のコピーが"
                                "ファイルを書き直しました）。")
                     .arg(line);
  if (put_back) text += QStringLiteral("入力欄に戻したので、Enter でもう一度送れます。");
  return text;
}

}  // namespace

ShareClassifier& share_classifier() {
  static ShareClassifier classifier = [](const std::string& path) { return share_kind(path); };
  return classifier;
}

RoomWatch::RoomWatch(QWidget* transcript, QLineEdit* input)
    : notice_(new RoomNotice(transcript)), input_(input) {}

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
    notice_->add(QString::fromStdString(share_warning(*finding.share)));
  }
  for (const PostCheck::Lost& lost : finding.lost) {
    // The input line holds one line: only a line found gone while it is empty goes back.
    const bool put_back = input_->text().isEmpty() && !input_->isReadOnly();
    // It goes back selected, so that whatever is typed next replaces it rather than joining it.
    if (put_back) {
      input_->setText(QString::fromStdString(lost.typed));
      input_->selectAll();
    }
    notice_->add(lost_text(lost, put_back));
  }
}

}  // namespace velodi::ui
