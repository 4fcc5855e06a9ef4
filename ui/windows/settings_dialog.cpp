#include "settings_dialog.h"

#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <stdexcept>

#include "main_window.h"
#include "boxes.h"
#include "line_file.h"
#include "settings.h"
#include "widget_text.h"
#include "window_style.h"

namespace velodi::ui {

SettingsDialog* the_settings_dialog = nullptr;

namespace {

// A group's caption stands on its frame line, and the frame begins half a caption down, so
// that the fields and buttons at their places from y 16 on stand inside the frame (the style's
// own group box puts the caption above a frame that begins below it).
constexpr const char* kGroupStyle =
    "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px; padding: 0 2px; }";

constexpr const char* kChatFileCaption = "チャットファイル設定";
constexpr const char* kChatLogCaption = "チャットログ設定";
constexpr const char* kHandleNameCaption = "ハンドルネーム";

// The error of a field that holds a line break inside it: set.dat keeps one setting a line.
std::string line_break_message(const char* caption) {
  return std::string("「") + caption + "」は一行で入力してください";
}

QGroupBox* group(QWidget* parent, const char* name, const char* caption, int y) {
  auto* box = new QGroupBox(QString::fromUtf8(caption), parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setStyleSheet(QString::fromLatin1(kGroupStyle));
  box->setGeometry(8, y, 361, 49);
  return box;
}

QLineEdit* field(QWidget* parent, const char* name, int width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(8, 16, width, 20);
  return edit;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, QRect where) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(where);
  // Enter or Space on a focused button presses it; no button is the dialog's default.
  b->setAutoDefault(true);
  return b;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* owner, std::string exe_dir, std::string save_dir) : QWidget(owner, Qt::Window) {
  the_settings_dialog = this;
  build_design();
  ExeDir = std::move(exe_dir);
  SaveDir = save_dir == ExeDir ? std::string() : std::move(save_dir);
  const LineList settings = load(main_settings_path(ExeDir));
  chat_path_ = line(settings, kChatPathLine);
  Edit1->setText(to_widget(chat_path_));
  handle_name_ = line(settings, kHandleNameLine);
  Edit2->setText(to_widget(handle_name_));
  log_path_ = line(settings, kLogPathLine);
  Edit3->setText(to_widget(log_path_));
}

SettingsDialog::~SettingsDialog() {
  if (the_settings_dialog == this) the_settings_dialog = nullptr;
}

void SettingsDialog::build_design() {
  set_up_fixed_window(this, QStringLiteral("VelodiVer2 -Setings"), QSize(378, 206));

  GroupBox1 = group(this, "GroupBox1", kChatFileCaption, 8);
  Edit1 = field(GroupBox1, "Edit1", 281);
  Button1 = button(GroupBox1, "Button1", "参照", QRect(304, 16, 49, 25));
  GroupBox3 = group(this, "GroupBox3", kChatLogCaption, 64);
  Edit3 = field(GroupBox3, "Edit3", 281);
  Button4 = button(GroupBox3, "Button4", "参照", QRect(304, 16, 49, 25));
  GroupBox2 = group(this, "GroupBox2", kHandleNameCaption, 120);
  Edit2 = field(GroupBox2, "Edit2", 345);
  Button2 = button(this, "Button2", "OK", QRect(200, 176, 75, 25));
  Button3 = button(this, "Button3", "Cancel", QRect(280, 176, 75, 25));

  // Tab goes chat file group, handle name group, OK, Cancel, chat log group.
  setTabOrder(Edit1, Button1);
  setTabOrder(Button1, Edit2);
  setTabOrder(Edit2, Button2);
  setTabOrder(Button2, Button3);
  setTabOrder(Button3, Edit3);
  setTabOrder(Edit3, Button4);
  Edit1->setFocus();

  connect(Button1, &QPushButton::clicked, this, [this] { run_handler([this] { Button1Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { run_handler([this] { Button4Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { run_handler([this] { Button2Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { run_handler([this] { Button3Click(); }); });
}

void SettingsDialog::browse_into(QLineEdit* target) {
  // The dialog opens where the field's path is, when it names a folder; else in the folder of
  // the file chosen last, with no file of it chosen (the other field's file is not this one's);
  // else in the user's home folder.
  const std::string current = bytes_of(target, target == Edit1 ? chat_path_ : log_path_);
  std::string start = current.find('/') != std::string::npos ? current : folder_of(last_choice_);
  if (start.empty()) start = from_widget(QDir::homePath()) + "/";
  const auto chosen = boxes().open_file(start);
  if (!chosen) return;
  last_choice_ = *chosen;
  target->setText(to_widget(*chosen));
}

void SettingsDialog::Button1Click() { browse_into(Edit1); }

void SettingsDialog::Button4Click() { browse_into(Edit3); }

std::string SettingsDialog::bytes_of(const QLineEdit* field, const std::string& read) const {
  return field->text() == to_widget(read) ? read : from_widget(field->text());
}

void SettingsDialog::keep_one_line(QLineEdit* field, const char* caption) {
  QString text = field->text();
  while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
  if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
    throw std::runtime_error(line_break_message(caption));
  }
  if (text != field->text()) field->setText(text);
}

void SettingsDialog::Button2Click() {
  keep_one_line(Edit1, kChatFileCaption);
  keep_one_line(Edit2, kHandleNameCaption);
  keep_one_line(Edit3, kChatLogCaption);
  const std::string chat_path = bytes_of(Edit1, chat_path_);
  const std::string handle_name = bytes_of(Edit2, handle_name_);
  const std::string log_path = bytes_of(Edit3, log_path_);
  const std::string save_dir = SaveDir.empty() ? ExeDir : SaveDir;
  write_settings(dialog_settings_path(save_dir), chat_path, handle_name, log_path);
  chat_path_ = chat_path;
  handle_name_ = handle_name;
  log_path_ = log_path;
  // The settings saved are the ones read from now on (the user's own folder, for a copy that
  // started from a program folder it cannot write).
  if (save_dir != ExeDir) {
    ExeDir = save_dir;
    SaveDir.clear();
    the_main_window->session().SetPath = main_settings_path(save_dir);
  }
  hand_back_to_main_window();
  // The copy follows the settings: counted in the room they name, the chat file found anew.
  the_main_window->follow_settings();
}

void SettingsDialog::Button3Click() { hand_back_to_main_window(); }

void SettingsDialog::hand_back_to_main_window() {
  the_main_window->start_timer();
  hide();
  the_main_window->session().NeedSettings = std::string("0");  // move-assigned: GCC 12 misreports the plain form (-Wrestrict)
}

void SettingsDialog::show_window() {
  if (!shown_before_ && the_main_window != nullptr) {
    move(the_main_window->frameGeometry().center() - rect().center());
    shown_before_ = true;
  }
  show();
  raise();
  activateWindow();
}

}  // namespace velodi::ui
