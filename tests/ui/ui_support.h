// What the window tests share: boxes that answer at once, and a program folder with a room.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_window.h"
#include "boxes.h"
#include "widget_text.h"
#include "test_support.h"

namespace velodi::test {

// Line lists as the transcript gets them: the items given; "line 0", "line 1", ... and then
// `blanks` empty lines; and before as the chat file holds it after another copy's post (the
// new line on top, an empty line more at the bottom).
LineList lines_of(const std::vector<std::string>& items);
LineList numbered(std::size_t count, std::size_t blanks = 0);
LineList posted(const LineList& before, const std::string& line);

// Boxes that record what would have been shown and return at once.
class FakeBoxes final : public Boxes {
 public:
  void message(const std::string& text) override;
  void error(const std::string& message) override;
  std::optional<std::string> open_file(const std::string& last_choice) override;
  bool close_without_leaving(const std::string& message) override;

  std::vector<std::string> messages;
  std::vector<std::string> errors;  // as the error box would show them, final "." included
  // Called as each message or error box would open, to look at the window at that moment.
  std::function<void()> on_box;
  std::vector<std::string> open_file_starts;
  std::vector<std::optional<std::string>> open_file_answers;  // taken in order
  std::vector<std::string> close_questions;  // the errors the close-without-leaving box showed
  bool close_answer = false;                 // what the user answers it
};

// A program folder (set.dat, optional ch.dat) and a room folder (chat file, chat log file),
// with the fake boxes in place while the fixture lives.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();
  ~ProgramTest() override;

  // The program folder as the program knows it: ending with "/".
  std::string exe_dir() const { return program_.path() + "/"; }
  std::string set_dat() const { return program_.file("set.dat"); }
  std::string marker() const { return program_.file("ch.dat"); }
  std::string chat() const { return room_.file("chat.txt"); }
  std::string log() const { return room_.file("log.txt"); }

  // Writes set.dat as the three settings pointing at this room, with this handle name.
  void write_settings(const std::string& handle = "taro");
  // Writes the room: the chat file and the chat log file.
  void write_room(const std::string& chat_bytes, const std::string& log_bytes);

  // Creates the three windows as start-up does; null when start-up failed.
  std::unique_ptr<ui::MainWindow> start(TextEncoding default_encoding = TextEncoding::utf8);
  // Lays out this room (chat_bytes, a count of 1) and settings with this handle name, starts
  // the windows, runs the first refresh, and shows the main window as the active one.
  std::unique_ptr<ui::MainWindow> started_active(const std::string& chat_bytes, const std::string& handle = "taro");

  // Presses a key in the main window's input line (real key events through the widget), and
  // lets the room operation it started run to its end, with what follows it.
  static void press(ui::MainWindow& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // Types text into the input line and presses Enter, as press does.
  static void send(ui::MainWindow& window, const QString& text);
  // Runs the window's refresh and lets its load run to its end, with what follows it.
  static void tick(ui::MainWindow& window);
  // The transcript's lines as the widget shows them.
  static std::vector<std::string> shown(const ui::MainWindow& window);

  TempDir program_;
  TempDir room_;
  FakeBoxes boxes_;
};

}  // namespace velodi::test
