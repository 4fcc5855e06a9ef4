#include "boxes.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "window_style.h"

namespace velodi {

namespace {

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QWidget* active_window() { return QApplication::activeWindow(); }

bool boxes_stopped = false;

// The file dialog's detail columns (size, type, date) as wide as their texts in the windows'
// font, the name column taking the rest, in a dialog wide enough for all four.
void fit_columns(QFileDialog* dialog) {
  const int em = dialog->fontMetrics().horizontalAdvance(QLatin1Char('M'));
  dialog->resize(std::max(dialog->sizeHint().width(), 56 * em), std::max(dialog->sizeHint().height(), 28 * em));
  auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  if (details == nullptr) return;
  QHeaderView* header = details->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < header->count(); ++column) {
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
}

class RealBoxes final : public Boxes {
 public:
  void message(const std::string& text) override {
    if (boxes_stopped) return;
    QDialog box;
    box.setFont(ui::window_font());
    box.setWindowTitle(QString::fromUtf8(kAppTitle));
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* label = new QLabel(from_utf8(text), &box);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    const QRect screen = box.screen()->availableGeometry();
    // As wide as the text needs, up to half the screen; longer texts wrap at that width.
    const int text_width = label->fontMetrics().boundingRect(QRect(0, 0, 100000, 1000), 0, label->text()).width();
    label->setFixedWidth(std::min(text_width + 2, screen.width() / 2));
    auto* ok = new QPushButton(QStringLiteral("OK"), &box);
    ok->setDefault(true);  // Enter presses it; Escape closes the dialog the same way
    QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(label);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    box.adjustSize();
    box.move(screen.center() - box.rect().center());
    box.exec();
  }

  void error(const std::string& message) override {
    if (boxes_stopped) return;
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kAppTitle), from_utf8(error_box_text(message)),
                    QMessageBox::Ok, active_window());
    box.setFont(ui::window_font());
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }

  bool close_without_leaving(const std::string& message) override {
    if (boxes_stopped) return true;  // the session is ending: no one is left to answer
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kAppTitle),
                    from_utf8(error_box_text(message) + "\n\n" + kCloseWithoutLeaving),
                    QMessageBox::Yes | QMessageBox::No, active_window());
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.setFont(ui::window_font());
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
  }

  std::optional<std::string> open_file(const std::string& last_choice) override {
    if (boxes_stopped) return std::nullopt;
    QFileDialog dialog(active_window());
    // Qt's own dialog, so that it is drawn in the windows' font as the other boxes are.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFont(ui::window_font());
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // A start that ends with "/" is a folder to show, with no file in it chosen yet.
    if (!last_choice.empty() && last_choice.back() == '/') {
      dialog.setDirectory(from_utf8(last_choice));
    } else if (!last_choice.empty()) {
      dialog.selectFile(from_utf8(last_choice));
    }
    fit_columns(&dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QByteArray chosen = dialog.selectedFiles().constFirst().toUtf8();
    return std::string(chosen.constData(), static_cast<std::size_t>(chosen.size()));
  }
};

Boxes* replacement_boxes = nullptr;

}  // namespace

Boxes& boxes() {
  static RealBoxes real;
  return replacement_boxes != nullptr ? *replacement_boxes : real;
}

void use_boxes(Boxes* replacement) { replacement_boxes = replacement; }

void stop_showing_boxes() {
  boxes_stopped = true;
  if (QWidget* open = QApplication::activeModalWidget()) open->close();
}

std::string error_box_text(const std::string& message) {
  if (message.empty()) return message;
  const auto last = static_cast<unsigned char>(message.back());
  if (last > 0x2E) return message + ".";  // any byte of a multi-byte character is above 0x7F
  return message;
}

bool run_handler(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    boxes().error(e.what());
  }
  return false;
}

}  // namespace velodi
