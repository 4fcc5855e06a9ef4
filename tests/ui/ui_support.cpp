#include "ui_support.h"

#include <QLineEdit>
#include <QTest>

#include "startup.h"
#include "transcript_view.h"
#include "widget_text.h"

namespace velodi::test {

LineList lines_of(const std::vector<std::string>& items) {
  LineList list;
  for (const auto& i : items) list.add(i);
  return list;
}

LineList numbered(std::size_t count, std::size_t blanks) {
  LineList list;
  for (std::size_t i = 0; i < count; ++i) list.add("line " + std::to_string(i));
  for (std::size_t i = 0; i < blanks; ++i) list.add("");
  return list;
}

LineList posted(const LineList& before, const std::string& line) {
  LineList after;
  after.add(line);
  for (std::size_t i = 0; i < before.size(); ++i) after.add(before.item(i));
  after.add("");
  return after;
}

void FakeBoxes::message(const std::string& text) {
  if (on_box) on_box();
  messages.push_back(text);
}

void FakeBoxes::error(const std::string& message) {
  if (on_box) on_box();
  errors.push_back(error_box_text(message));
}

std::optional<std::string> FakeBoxes::open_file(const std::string& last_choice) {
  open_file_starts.push_back(last_choice);
  if (open_file_answers.empty()) return std::nullopt;
  auto answer = open_file_answers.front();
  open_file_answers.erase(open_file_answers.begin());
  return answer;
}

bool FakeBoxes::close_without_leaving(const std::string& message) {
  if (on_box) on_box();
  close_questions.push_back(error_box_text(message));
  return close_answer;
}

ProgramTest::ProgramTest() { use_boxes(&boxes_); }

ProgramTest::~ProgramTest() { use_boxes(nullptr); }

void ProgramTest::write_settings(const std::string& handle) {
  write_bytes(set_dat(), chat() + "\r\n" + handle + "\r\n" + log() + "\r\n");
}

void ProgramTest::write_room(const std::string& chat_bytes, const std::string& log_bytes) {
  write_bytes(chat(), chat_bytes);
  write_bytes(log(), log_bytes);
}

std::unique_ptr<ui::MainWindow> ProgramTest::start(TextEncoding default_encoding) {
  return create_windows(exe_dir(), default_encoding);
}

std::unique_ptr<ui::MainWindow> ProgramTest::started_active(const std::string& chat_bytes, const std::string& handle) {
  write_settings(handle);
  write_room(chat_bytes, "1\r\n");
  auto window = start();
  EXPECT_TRUE(window);
  if (!window) return window;
  tick(*window);
  window->show();
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  return window;
}

void ProgramTest::press(ui::MainWindow& window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window.Edit1, key, modifiers);
  window.finish_pending();
}

void ProgramTest::tick(ui::MainWindow& window) {
  window.Timer1Timer();
  window.finish_pending();
}

void ProgramTest::send(ui::MainWindow& window, const QString& text) {
  window.Edit1->setText(text);
  press(window, Qt::Key_Return);
}

std::vector<std::string> ProgramTest::shown(const ui::MainWindow& window) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < window.Memo1->lines().size(); ++i) {
    lines.push_back(ui::from_widget(window.Memo1->line_text(i)));
  }
  return lines;
}

}  // namespace velodi::test
