// The About box: the program's picture and one picture button that closes it. Created hidden,
// shown without being modal by the main window's About command. A screen reader reads the
// picture's name and texts, and the button as "OK".
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velodi::ui {

class AboutBox : public QWidget {
  Q_OBJECT

 public:
  explicit AboutBox(QWidget* owner);
  ~AboutBox() override;

  // Closes (hides) the About box.
  void BitBtn1Click();

  // Makes the box visible, or brings it to the front when it is visible already.
  void show_window();

  QLabel* Image1 = nullptr;
  QPushButton* BitBtn1 = nullptr;

 private:
  // Draws the picture at the device pixel ratio of the screen the box is on, unless it is
  // drawn at that one already.
  void draw_picture();

  qreal picture_scale_ = 0;
};

extern AboutBox* the_about_box;

}  // namespace velodi::ui
