#include "pictures.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <utility>

namespace velodi::ui {

namespace {

// The About picture's size, and the columns of it that the window actually shows.
constexpr QSize kAboutSize(300, 200);
constexpr int kAboutVisibleWidth = 297;
constexpr QSize kOkButtonSize(70, 30);

// The texts of the About picture, top to bottom.
const char* const kAboutTexts[] = {
    "LANで使えるシンプルなチャットソフト",
    "Velodi2",
    "Version 2",
    "for Windows 95 / 98 / Me / NT / 2000",
    "Program: Velodi2 Project",
    "Design: Velodi2 Project",
};

QString about_text(int i) { return QString::fromUtf8(kAboutTexts[i]); }

// A pixmap of a picture's size in pixels at a device pixel ratio, for painting on in the
// picture's own pixels: at a ratio of 2 it holds four pixels for each of them.
QPixmap scaled_canvas(QSize size, qreal scale) {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

// A sans-serif font at a fixed pixel size, preferring fonts that carry
// Japanese glyphs. Pixel sizes keep the pictures identical on every screen.
QFont picture_font(int pixel_size, bool bold = false) {
    QFont font;
    font.setFamilies(
        {QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic"),
         QStringLiteral("Noto Sans CJK JP"), QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

// A vertical gradient from `top` to `bottom` over the rows `y0`..`y1`.
QLinearGradient vertical_gradient(int y0, int y1, const QColor& top,
                                  const QColor& bottom) {
    QLinearGradient gradient(0, y0, 0, y1);
    gradient.setColorAt(0.0, top);
    gradient.setColorAt(1.0, bottom);
    return gradient;
}

// Draws one line of text centred across the visible width of the About
// picture, with a dark drop shadow `shadow` pixels down and to the right so
// it stands out from the gradient.
void centred_line(QPainter& painter, int top, int height, const QFont& font,
                  const QColor& colour, const QString& text, int shadow = 1) {
    painter.setFont(font);
    const QRect line(0, top, kAboutVisibleWidth, height);
    painter.setPen(QColor(0, 0, 40, 170));
    painter.drawText(line.translated(shadow, shadow), Qt::AlignCenter, text);
    painter.setPen(colour);
    painter.drawText(line, Qt::AlignCenter, text);
}

// A thin horizontal rule that fades out towards both ends.
void fading_rule(QPainter& painter, int y, int x0, int x1,
                 const QColor& colour) {
    QLinearGradient gradient(x0, 0, x1, 0);
    QColor clear = colour;
    clear.setAlpha(0);
    gradient.setColorAt(0.0, clear);
    gradient.setColorAt(0.5, colour);
    gradient.setColorAt(1.0, clear);
    painter.fillRect(QRect(x0, y, x1 - x0, 1), gradient);
}

// A speech bubble: a rounded box with a small tail pointing down from
// near its left or right corner.
QPainterPath speech_bubble(const QRectF& box, bool tail_on_left) {
    QPainterPath bubble;
    bubble.addRoundedRect(box, box.height() * 0.35, box.height() * 0.35);

    const qreal tail = box.height() * 0.45;
    const qreal base = tail_on_left ? box.left() + box.width() * 0.2
                                    : box.right() - box.width() * 0.2;
    const qreal tip = tail_on_left ? base - tail * 0.5 : base + tail * 0.5;
    QPainterPath pointer;
    pointer.moveTo(base - tail * 0.35, box.bottom() - 1.0);
    pointer.lineTo(tip, box.bottom() + tail * 0.8);
    pointer.lineTo(base + tail * 0.35, box.bottom() - 1.0);
    pointer.closeSubpath();
    return bubble.united(pointer);
}

// The program icon at one size. It is drawn on a 48-unit grid and scaled,
// with the outline kept about one pixel wide at every size.
QPixmap icon_at(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal scale = size / 48.0;
    painter.scale(scale, scale);
    const qreal outline = 1.0 / scale;

    // The bubble behind: blue, upper left, tail on the left.
    const QPainterPath back = speech_bubble(QRectF(2, 4, 32, 22), true);
    painter.setPen(QPen(QColor(10, 40, 110), outline));
    painter.setBrush(vertical_gradient(4, 26, QColor(120, 180, 255),
                                       QColor(30, 90, 200)));
    painter.drawPath(back);

    // The bubble in front: green, lower right, tail on the right.
    const QPainterPath front = speech_bubble(QRectF(14, 18, 32, 20), false);
    painter.setPen(QPen(QColor(20, 90, 20), outline));
    painter.setBrush(vertical_gradient(18, 38, QColor(170, 240, 140),
                                       QColor(50, 170, 50)));
    painter.drawPath(front);

    // Three dots in the front bubble suggest a message being typed; they
    // would only blur into a smudge at the smallest size.
    if (size >= 32) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        for (int i = 0; i < 3; ++i) {
            painter.drawEllipse(QPointF(22.0 + 8.0 * i, 28.0), 2.5, 2.5);
        }
    }
    return pixmap;
}

}  // namespace

QPixmap about_picture(qreal scale) {
    QPixmap pixmap = scaled_canvas(kAboutSize, scale);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // Background: deep navy at the top brightening to a clear blue.
    QLinearGradient sky(0, 0, 0, 200);
    sky.setColorAt(0.0, QColor(5, 15, 70));
    sky.setColorAt(0.55, QColor(20, 60, 160));
    sky.setColorAt(1.0, QColor(50, 110, 210));
    painter.fillRect(QRect(QPoint(0, 0), kAboutSize), sky);

    const QColor white(255, 255, 255);
    const QColor yellow(255, 225, 60);
    const QColor cyan(120, 235, 255);

    centred_line(painter, 6, 20, picture_font(14), cyan, about_text(0));

    // The product name, large, with a deeper shadow to lift it off the page.
    centred_line(painter, 28, 52, picture_font(44, true), yellow,
                 about_text(1), 2);
    centred_line(painter, 80, 20, picture_font(16, true), white,
                 about_text(2));

    fading_rule(painter, 108, 20, kAboutVisibleWidth - 20,
                QColor(180, 220, 255));
    centred_line(painter, 114, 20, picture_font(13), cyan, about_text(3));
    fading_rule(painter, 140, 20, kAboutVisibleWidth - 20,
                QColor(180, 220, 255));

    centred_line(painter, 153, 18, picture_font(13), white, about_text(4));
    centred_line(painter, 173, 18, picture_font(13), white, about_text(5));
    return pixmap;
}

QStringList about_picture_texts() {
    QStringList texts;
    for (int i = 0; i < static_cast<int>(std::size(kAboutTexts)); ++i) {
        texts << about_text(i);
    }
    return texts;
}

QPixmap ok_button_picture(qreal scale) {
    QPixmap pixmap = scaled_canvas(kOkButtonSize, scale);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    // Background: dark slate at the top fading to a pale grey-blue.
    painter.fillRect(QRect(QPoint(0, 0), kOkButtonSize),
                     vertical_gradient(0, 30, QColor(25, 35, 55),
                                       QColor(215, 225, 240)));

    // A one-pixel bevel so the picture reads as a button.
    painter.setPen(QColor(255, 255, 255, 120));
    painter.drawLine(0, 0, 69, 0);
    painter.drawLine(0, 0, 0, 29);
    painter.setPen(QColor(0, 0, 0, 140));
    painter.drawLine(0, 29, 69, 29);
    painter.drawLine(69, 0, 69, 29);

    // "OK" as an outlined path: the dark edge keeps the green letters
    // legible against both the dark top and the light bottom.
    const QFont font = picture_font(20, true);
    QPainterPath letters;
    letters.addText(0, 0, font, QStringLiteral("OK"));
    const QRectF bounds = letters.boundingRect();
    letters.translate(35.0 - bounds.center().x(), 15.0 - bounds.center().y());
    painter.setPen(QPen(QColor(0, 50, 0), 2.0, Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(letters);
    painter.setPen(Qt::NoPen);
    painter.setBrush(vertical_gradient(5, 25, QColor(110, 255, 110),
                                       QColor(20, 180, 40)));
    painter.drawPath(letters);
    return pixmap;
}

QPixmap program_icon_at(int size) { return icon_at(size); }

namespace {

// An icon drawn anew at each size it is asked for, in the screen's pixels: at a device pixel
// ratio of 2 a 16-pixel icon is drawn with 32 pixels, not enlarged from 16.
class DrawnIcon final : public QIconEngine {
public:
    // draw(pixels): the picture filling that many pixels.
    using Draw = QPixmap (*)(QSize pixels);

    DrawnIcon(Draw draw, QList<QSize> sizes) : draw_(draw), sizes_(std::move(sizes)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const qreal scale = painter->device()->devicePixelRatio();
        painter->drawPixmap(rect, draw_(rect.size() * scale));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return draw_(size);
    }
    // Qt asks for the pixels the screen has: the size times the ratio.
    QPixmap scaledPixmap(const QSize& pixels, QIcon::Mode, QIcon::State, qreal) override {
        return draw_(pixels);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return sizes_; }
    QIconEngine* clone() const override { return new DrawnIcon(*this); }

private:
    Draw draw_;
    QList<QSize> sizes_;
};

QPixmap icon_in(QSize pixels) {
    return icon_at(std::max(1, std::min(pixels.width(), pixels.height())));
}

QPixmap ok_button_in(QSize pixels) {
    const qreal scale = std::max(qreal(pixels.width()) / kOkButtonSize.width(),
                                 qreal(pixels.height()) / kOkButtonSize.height());
    QPixmap picture = ok_button_picture(std::max(scale, qreal(0.1)));
    picture.setDevicePixelRatio(1);  // Qt sets the ratio of what an icon gives
    return picture;
}

}  // namespace

QIcon program_icon() {
    return QIcon(new DrawnIcon(icon_in, {QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
}

QIcon program_icon_with_count(int count) {
    if (count <= 0) return program_icon();
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 96}) {
        QPixmap pixmap = icon_at(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // The badge takes a little over half the icon's height, wider for more digits, so
        // that the number stays readable at 16 pixels.
        QFont font = picture_font(std::max(7, size * 9 / 16), true);
        const QFontMetrics metrics(font);
        const int height = std::max(9, size * 5 / 8);
        const int width = std::min(size, std::max(height, metrics.horizontalAdvance(text) + height / 3));
        const QRectF badge(size - width, size - height, width, height);
        painter.setPen(QPen(QColor(255, 255, 255), std::max(1.0, size / 24.0)));
        painter.setBrush(QColor(215, 30, 30));
        painter.drawRoundedRect(badge.adjusted(0.5, 0.5, -0.5, -0.5), height / 2.0, height / 2.0);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon ok_button_icon() { return QIcon(new DrawnIcon(ok_button_in, {kOkButtonSize})); }

}  // namespace velodi::ui
