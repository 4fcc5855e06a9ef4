#include "about_box.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include "boxes.h"
#include "pictures.h"
#include "window_style.h"

namespace velodi::ui {

AboutBox* the_about_box = nullptr;

namespace {

// What a screen reader is told of the picture: its name and, as its description, what it reads.
constexpr const char* kPictureName = "Velodi2 Version 2";

}  // namespace

AboutBox::AboutBox(QWidget* owner) : QWidget(owner, Qt::Window) {
  the_about_box = this;
  set_up_fixed_window(this, QStringLiteral("VelodiVer2 -About"), QSize(297, 237));
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
  move(300, 157);

  // The 300 x 200 picture is drawn unscaled from the top left: its three rightmost columns are
  // cut off and one row of the black background shows below it.
  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 297, 201);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setScaledContents(false);
  Image1->setAccessibleName(QString::fromUtf8(kPictureName));
  Image1->setAccessibleDescription(about_picture_texts().join(QLatin1Char('\n')));
  draw_picture();

  BitBtn1 = new QPushButton(this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(120, 208, 67, 25);
  BitBtn1->setAccessibleName(QStringLiteral("OK"));
  BitBtn1->setIcon(ok_button_icon());
  BitBtn1->setIconSize(QSize(70, 30));
  BitBtn1->setAutoDefault(true);  // Enter or Space closes the box
  BitBtn1->setFocus();
  connect(BitBtn1, &QPushButton::clicked, this, [this] { run_handler([this] { BitBtn1Click(); }); });
}

AboutBox::~AboutBox() {
  if (the_about_box == this) the_about_box = nullptr;
}

void AboutBox::BitBtn1Click() { close(); }

void AboutBox::show_window() {
  show();
  // Drawn again for the screen it is on now, and whenever it moves to another one.
  draw_picture();
  connect(windowHandle(), &QWindow::screenChanged, this, &AboutBox::draw_picture, Qt::UniqueConnection);
  raise();
  activateWindow();
}

void AboutBox::draw_picture() {
  const qreal scale = devicePixelRatioF();
  if (scale == picture_scale_) return;
  picture_scale_ = scale;
  Image1->setPixmap(about_picture(scale));
}

}  // namespace velodi::ui
