// The boxes in which the program speaks to the user, and the guard that shows errors.
//
// Every box goes through one Boxes object, so that a test can stand in for a person: the real
// one opens modal Qt dialogs, a test's one records what would have been shown and answers at
// once. While a real box is open its event loop runs, so timers keep firing.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace velodi {

// The application title: the caption of every box and the program's name on the desktop.
inline constexpr const char* kAppTitle = "Velodi2";

// The question the box of a second failed close asks, below the error.
inline constexpr const char* kCloseWithoutLeaving =
    "退室できませんでした。退室せずに終了しますか？\n(チャットログの人数は減らないままになります)";

class Boxes {
 public:
  virtual ~Boxes() = default;
  // A modal message with the application title as caption, no icon and one OK button that
  // Enter and Escape press. Returns when the user has closed it. text is UTF-8.
  virtual void message(const std::string& text) = 0;
  // A modal error box with the stop icon and an OK button, showing the message as given
  // (error_box_text adds the final ".").
  virtual void error(const std::string& message) = 0;
  // The open-file dialog: starts from last_choice and answers the chosen full path, or nothing
  // when the user cancels. The chosen file need not exist.
  virtual std::optional<std::string> open_file(const std::string& last_choice) = 0;
  // A close that failed to leave the room again: a modal box with the warning icon showing the
  // error as the error box does, the question whether to close without leaving, and the
  // buttons Yes and No (No the default, also for Escape). Answers whether Yes was chosen.
  virtual bool close_without_leaving(const std::string& message) = 0;
};

// The boxes in use: the real ones unless a test has put its own in place.
Boxes& boxes();

// Puts a test's boxes in place; nullptr brings back the real ones.
void use_boxes(Boxes* replacement);

// The desktop session is ending: a real box that is open is closed, and real boxes opened
// from now on return at once (the open-file dialog as cancelled), as no one is left to answer.
void stop_showing_boxes();

// The text an error box shows for a message: a "." is added when the message is not empty and
// its last character sorts after "." (a byte above 0x2E, or any multi-byte character).
std::string error_box_text(const std::string& message);

// Runs one event handler. An exception that escapes it is shown in the error box and the rest
// of the handler is skipped; answers false then, true when the handler ran to its end.
bool run_handler(const std::function<void()>& handler);

}  // namespace velodi
