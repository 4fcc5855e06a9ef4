// The settings dialog: edits the three settings of set.dat (chat file path, handle name, chat
// log file path). It is created hidden, filled once from set.dat, and shown without being
// modal. OK saves and hands control back to the main window; Cancel hands back without saving.
#pragma once

#include <QWidget>
#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace velodi::ui {

class SettingsDialog : public QWidget {
  Q_OBJECT

 public:
  // Builds the dialog as a window of owner and fills its fields from exe_dir's set.dat; OK
  // saves into save_dir's set.dat (exe_dir when not given), which the main window then reads.
  // Raises EFOpenError for a missing set.dat and EStringListError when it has fewer than three
  // lines; the caller ends the program then.
  SettingsDialog(QWidget* owner, std::string exe_dir, std::string save_dir = {});
  ~SettingsDialog() override;

  // Browse for the chat file (Button1) or the chat log file (Button4): the dialog starts at the
  // field's path when it names a folder, else in the folder of the file chosen last (with no
  // file of it chosen), else in the user's home folder.
  void Button1Click();
  void Button4Click();
  // OK: saves the three fields as set.dat, restarts the main window's timer, hides this
  // dialog and clears the main window's settings-needed flag; then the main window follows
  // the change of the settings (MainWindow::follow_settings). A field holds one line: a line break
  // at its end is dropped, one inside it refuses the OK with an error naming the field. Raises
  // that error, or EFCreateError or EWriteError when set.dat cannot be saved; nothing else
  // happens then. Raises what the change of room raises, once the rest is done.
  void Button2Click();
  // Cancel: as OK without saving.
  void Button3Click();

  // Makes the dialog visible, centred on the main window the first time; brings it to the
  // front when it is visible already. The fields are not reloaded.
  void show_window();

  std::string ExeDir;
  // The folder OK saves set.dat into when it is not ExeDir (empty: ExeDir).
  std::string SaveDir;

  QGroupBox* GroupBox1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* Button1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;

 private:
  void build_design();
  // Runs the open-file dialog and puts a confirmed choice into field.
  void browse_into(QLineEdit* field);
  void hand_back_to_main_window();

  // The bytes of a field: those read from set.dat while the field still shows them, so that a
  // setting that is not valid UTF-8 is saved back unchanged; otherwise the text as UTF-8.
  std::string bytes_of(const QLineEdit* field, const std::string& read) const;
  // Makes a field one line for saving: drops the line breaks at its end. Raises the error that
  // names the field (caption) when a line break is left inside it.
  static void keep_one_line(QLineEdit* field, const char* caption);

  std::string last_choice_;  // the open-file dialog starts from the file chosen last
  // The three settings as last read or saved, as bytes.
  std::string chat_path_;
  std::string handle_name_;
  std::string log_path_;
  bool shown_before_ = false;
};

extern SettingsDialog* the_settings_dialog;

}  // namespace velodi::ui
