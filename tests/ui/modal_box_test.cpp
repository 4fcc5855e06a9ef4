// With a real modal box open, the timer keeps firing, and a tick that starts while a box
// opened by an earlier tick is open does nothing: one box at a time, never a growing stack.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <set>

#include "settings_dialog.h"
#include "line_file.h"
#include "transcript_view.h"
#include "window_style.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// Counts the timer's ticks and the boxes shown, and closes each box after a while.
class BoxWatcher : public QObject {
 public:
  explicit BoxWatcher(QObject* timer) : timer_(timer) {
    qApp->installEventFilter(this);  // sees the timer's events too
  }
  ~BoxWatcher() override { qApp->removeEventFilter(this); }

  int ticks = 0;
  int boxes_shown = 0;
  int most_open = 0;
  std::vector<QString> texts;       // of the error boxes
  std::vector<std::string> kinds;   // "message" or "error", in the order shown

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == timer_ && event->type() == QEvent::Timer) ++ticks;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog != nullptr && event->type() == QEvent::Show && dialog->isModal() && open_.count(dialog) == 0) {
      ++boxes_shown;
      open_.insert(dialog);
      most_open = std::max(most_open, static_cast<int>(open_.size()));
      if (auto* box = qobject_cast<QMessageBox*>(dialog)) texts.push_back(box->text());
      kinds.push_back(qobject_cast<QMessageBox*>(dialog) != nullptr ? "error" : "message");
      // Keep the box open long enough for several ticks, then press its button.
      QTimer::singleShot(3500, dialog, [dialog] { dialog->done(QDialog::Accepted); });
    }
    if (dialog != nullptr && event->type() == QEvent::Hide) open_.erase(dialog);
    return false;
  }

 private:
  QObject* timer_;
  std::set<QDialog*> open_;
};

class RealModalBox : public ProgramTest {
 protected:
  RealModalBox() { use_boxes(nullptr); }  // the real boxes, not the fake ones
};

void run_events_for(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

TEST_F(RealModalBox, MissingChatFileShowsOneBoxAtATimeThenTheSettings) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  ASSERT_TRUE(delete_file(chat()));
  BoxWatcher watcher(window->Timer1);

  // The first tick finds the chat file missing and opens the message box, which stays open
  // for 3.5 seconds while the timer keeps firing; then the next tick opens the settings.
  run_events_for(6000);

  EXPECT_GE(watcher.ticks, 4) << "the timer kept firing while the box was open";
  EXPECT_EQ(watcher.boxes_shown, 1);
  EXPECT_EQ(watcher.most_open, 1);
  EXPECT_TRUE(ui::the_settings_dialog->isVisible());
  EXPECT_FALSE(window->timer_running());
  EXPECT_EQ(window->session().NeedSettings, "1");
}

TEST_F(RealModalBox, MissingSettingsFileShowsTheMessageThenOneErrorBox) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  ASSERT_TRUE(delete_file(set_dat()));
  BoxWatcher watcher(window->Timer1);

  // Each tick's message box (3.5 s) is followed by its error box (3.5 s); the next tick's pair
  // comes only after both are closed, never on top of them.
  run_events_for(7800);

  EXPECT_EQ(watcher.most_open, 1);
  ASSERT_GE(watcher.kinds.size(), 2u);
  for (std::size_t i = 0; i < watcher.kinds.size(); ++i) {
    EXPECT_EQ(watcher.kinds[i], i % 2 == 0 ? "message" : "error") << "box " << i;
  }
  EXPECT_EQ(watcher.texts[0], "ファイル " + ui::to_widget(exe_dir()) + "/set.dat は開けません.");
  EXPECT_GE(watcher.ticks, 6);
  EXPECT_TRUE(window->timer_running());
}

// The family and pixel size a widget's text is drawn in.
std::pair<QString, int> drawn_font(const QWidget* widget) {
  const QFontInfo info(widget->font());
  return {info.family(), info.pixelSize()};
}

TEST_F(RealModalBox, BoxesMenusAndTheFileDialogAreInTheWindowsFont) {
  write_settings();
  write_room("A\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  const std::pair<QString, int> expected = drawn_font(window.get());
  ASSERT_EQ(expected, std::make_pair(QFontInfo(ui::window_font()).family(), 12));

  struct {
    const char* name;
    std::function<void()> open;
  } const cases[] = {
      {"message box", [] { boxes().message("テスト"); }},
      {"error box", [] { boxes().error("エラー"); }},
      {"file dialog", [] { boxes().open_file(""); }},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<QString, int>> fonts;
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr) << c.name;
      fonts.push_back(drawn_font(box));
      for (const QLabel* label : box->findChildren<QLabel*>()) fonts.push_back(drawn_font(label));
      box->close();
    });
    c.open();
    ASSERT_GE(fonts.size(), 2u) << c.name;
    for (const auto& f : fonts) EXPECT_EQ(f, expected) << c.name;
  }

  EXPECT_EQ(drawn_font(window->Menu1), expected);
  EXPECT_EQ(drawn_font(window->Help1), expected);
  QMenu transcript_menu(window->Memo1);
  EXPECT_EQ(drawn_font(&transcript_menu), expected);
}

}  // namespace
}  // namespace velodi::test
