// What the main window adds to the transcript and its frame: links that a click opens, lines
// that name this copy drawn highlighted, the count of lines that came while it was not active
// (here without a session bus, so that nothing reaches a desktop), the input line that a small
// window keeps, and the mark for new lines that covers no text.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "line_marks.h"
#include "link_opener.h"
#include "pictures.h"
#include "transcript_view.h"
#include "ui_support.h"
#include "unread_lines.h"

namespace velodi::test {
namespace {

// Records the links it is asked to open, and opens none.
class FakeOpener final : public desktop::LinkOpener {
 public:
  FakeOpener() { desktop::use_link_opener(this); }
  ~FakeOpener() override { desktop::use_link_opener(nullptr); }
  bool open(const QUrl& url) override {
    opened.push_back(url.toString());
    return true;
  }
  std::vector<QString> opened;
};

class Extras : public ProgramTest {
 protected:
  // A point of the transcript on the first character of line 0 for which on(point) holds,
  // scanning its first row from the left.
  static std::optional<QPoint> first_point(const ui::MainWindow& window, const std::function<bool(QPoint)>& on) {
    const int y = window.Memo1->contentsRect().top() + 3 + window.Memo1->fontMetrics().height() / 2;
    for (int x = window.Memo1->contentsRect().left() + 3; x < window.Memo1->width(); ++x) {
      if (on(QPoint(x, y))) return QPoint(x, y);
    }
    return std::nullopt;
  }
  static std::optional<QPoint> on_link(const ui::MainWindow& window) {
    return first_point(window, [&](QPoint p) { return window.line_marks()->link_at(p).has_value(); });
  }

  FakeOpener opener_;
};

TEST_F(Extras, AClickOnALinkOpensItThroughTheDesktop) {
  const auto window = started_active("hana >see https://example.org/docs?id=3 now\r\nB\r\n");
  const auto link = on_link(*window);
  ASSERT_TRUE(link) << "the address is a link";
  EXPECT_EQ(window->line_marks()->link_at(*link)->link.url, "https://example.org/docs?id=3");
  EXPECT_TRUE(opener_.opened.empty()) << "nothing opens without a click";
  const auto hover = [&](QPoint at) {
    QMouseEvent move(QEvent::MouseMove, at, window->Memo1->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window->Memo1, &move);
    return window->Memo1->cursor().shape();
  };
  EXPECT_EQ(hover(*link), Qt::PointingHandCursor);
  EXPECT_EQ(hover(QPoint(window->Memo1->width() - 10, link->y())), Qt::IBeamCursor);

  QTest::mouseClick(window->Memo1, Qt::LeftButton, Qt::NoModifier, *link);
  EXPECT_EQ(opener_.opened, std::vector<QString>{"https://example.org/docs?id=3"});

  // A drag from the link selects and opens nothing; with Ctrl held it opens the link.
  const QPoint further = *link + QPoint(30, 0);
  QTest::mousePress(window->Memo1, Qt::LeftButton, Qt::NoModifier, *link);
  QTest::mouseMove(window->Memo1, further);
  QTest::mouseRelease(window->Memo1, Qt::LeftButton, Qt::NoModifier, further);
  EXPECT_EQ(opener_.opened.size(), 1u);
  EXPECT_FALSE(window->Memo1->selected_text().isEmpty());
  QTest::mousePress(window->Memo1, Qt::LeftButton, Qt::ControlModifier, *link);
  QTest::mouseMove(window->Memo1, further);
  QTest::mouseRelease(window->Memo1, Qt::LeftButton, Qt::ControlModifier, further);
  EXPECT_EQ(opener_.opened.size(), 2u);

  // A click beside the link opens nothing.
  const auto plain = first_point(*window, [&](QPoint p) { return !window->line_marks()->link_at(p); });
  ASSERT_TRUE(plain);
  QTest::mouseClick(window->Memo1, Qt::LeftButton, Qt::NoModifier, *plain);
  EXPECT_EQ(opener_.opened.size(), 2u);
}

// Opens the transcript's right-click menu at a point and answers its commands' texts,
// triggering the one named command.
std::vector<QString> menu_at(ui::TranscriptView& view, QPoint at, const QString& command) {
  std::vector<QString> commands;
  QTimer::singleShot(0, &view, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) commands.push_back(action->text());
      if (action->text() == command) action->trigger();
    }
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.mapToGlobal(at));
  QApplication::sendEvent(&view, &event);
  return commands;
}

TEST_F(Extras, TheMenuOnALinkCopiesIt) {
  const auto window = started_active("hana >mail mailto:taro@example.org please\r\n");
  const auto link = on_link(*window);
  ASSERT_TRUE(link);
  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(menu_at(*window->Memo1, *link, "Copy Link"), (std::vector<QString>{"Copy Link", "Copy", "Select All"}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "mailto:taro@example.org");
  EXPECT_TRUE(opener_.opened.empty());
  const QPoint beside(window->Memo1->width() - 10, link->y());
  EXPECT_EQ(menu_at(*window->Memo1, beside, ""), (std::vector<QString>{"Copy", "Select All"}));
}

// How many pixels of the transcript's image are near colour.
int pixels_like(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      count += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                           std::abs(c.blue() - colour.blue()) <
                       12
                   ? 1
                   : 0;
    }
  }
  return count;
}

TEST_F(Extras, LinesFromOthersThatNameThisCopyAreHighlighted) {
  struct {
    const char* what;
    std::string handle;
    std::string line;
    bool highlighted;
  } const cases[] = {
      {"another copy names it", "taro", "hana >taro, lunch?", true},
      {"before Japanese", "taro", "hana >taroさん、お昼は？", true},
      {"only part of a word", "taro", "hana >tarot cards", false},
      {"this copy's own line", "taro", "taro >I am taro", false},
      {"this copy's leave line", "taro", "taroさんが退室しました", false},
      // Own lines are known by the name as it is written into them, spaces and all.
      {"own line of a name ending in a space", "taro ", "taro  >I am taro", false},
      {"own leave line of a name ending in a space", "taro ", "taro さんが退室しました", false},
      {"another copy names a name ending in a space", "taro ", "hana >taro, lunch?", true},
  };
  for (const auto& c : cases) {
    const auto window = started_active(c.line + "\r\nplain\r\n", c.handle);
    const QImage image = window->Memo1->grab().toImage();
    const QColor base = window->Memo1->palette().color(QPalette::Base);
    const QColor highlight = QColor::fromRgbF(static_cast<float>(base.redF() * 0.7 + 0.3),
                                              static_cast<float>(base.greenF() * 0.7 + 210.0 / 255 * 0.3),
                                              static_cast<float>(base.blueF() * 0.7));
    EXPECT_EQ(pixels_like(image, highlight) > 20, c.highlighted) << c.what;
    EXPECT_EQ(window->line_marks()->names_me(window->Memo1->line_text(0)), c.highlighted) << c.what;
  }
}

TEST_F(Extras, WithoutASessionBusTheCountStillShowsAndNothingIsSaid) {
  const auto window = started_active("A\r\n");
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  write_bytes(chat(), "hana >hello\r\nA\r\n");
  tick(*window);
  QTest::qWait(100);  // the bus's absence is found in the background
  EXPECT_EQ(window->unread_lines()->count(), 1);
  EXPECT_EQ(window->windowIcon().pixmap(32).toImage(), ui::program_icon_with_count(1).pixmap(32).toImage());
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_TRUE(boxes_.errors.empty());
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(window->unread_lines()->count(), 0);
  EXPECT_EQ(window->windowIcon().pixmap(32).toImage(), ui::program_icon().pixmap(32).toImage());
}

TEST_F(Extras, TheWindowIsNeverSoLowThatTheInputLineIsCut) {
  const auto window = started_active("A\r\n");
  window->resize(window->width(), 120);
  QApplication::processEvents();
  EXPECT_GE(window->centralWidget()->height(), window->Edit1->geometry().bottom() + 1);
  EXPECT_GT(window->height(), 120);
  EXPECT_TRUE(window->centralWidget()->rect().contains(window->Edit1->geometry()));
}

TEST_F(Extras, TheMarkForNewLinesStandsAboveTheText) {
  std::string room;
  for (int i = 0; i < 100; ++i) room += "line " + std::to_string(i) + "\r\n";
  const auto window = started_active(room);
  ui::TranscriptView& view = *window->Memo1;
  view.scroll_rows(10);
  const QPoint on_first_row(view.contentsRect().left() + 5, view.contentsRect().top() + 3 + view.fontMetrics().height() / 2);
  ASSERT_EQ(view.character_at(on_first_row)->line, 10u);

  write_bytes(chat(), "hana >new\r\n" + room);
  tick(*window);
  ASSERT_EQ(view.new_lines_above(), 1u);
  ASSERT_EQ(view.top_line(), 11u);
  // Where the first row stood, the mark stands now: no text is under it, and the top line is
  // drawn whole below it.
  EXPECT_FALSE(view.character_at(on_first_row));
  const QPoint below_mark(on_first_row.x(), on_first_row.y() + view.fontMetrics().height() + 8);
  EXPECT_EQ(view.character_at(below_mark)->line, 11u);
  view.go_to_top();
  EXPECT_EQ(view.character_at(on_first_row)->line, 0u) << "the strip goes with the mark";
}

}  // namespace
}  // namespace velodi::test
