// A share that stops answering in the middle of a send: the window says so within the time it
// promises and stays usable; a send still reading is failed once the share has been silent for
// long enough, and writes nothing when the share answers again; a send already writing is not
// taken back, and the notice says it will be written.
#include <fcntl.h>

#include <QLineEdit>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "room_notice.h"
#include "stall_watch.h"
#include "sys_io.h"
#include "transcript_view.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

// The calls on the chat file that go silent until the test lets them go on.
enum class Silent { open_for_change, write };
std::mutex mutex;
std::condition_variable answer;
bool silent = false;
std::string silent_path;
Silent silent_call = Silent::open_for_change;

void wait_for_answer() {
  std::unique_lock lock(mutex);
  answer.wait(lock, [] { return !silent; });
}

int silent_open(const char* path, int flags, mode_t mode) {
  if (silent_call == Silent::open_for_change && path == silent_path && (flags & O_ACCMODE) == O_RDWR) {
    wait_for_answer();
  }
  return sys_io::real_open(path, flags, mode);
}

ssize_t silent_pwritev(int fd, const iovec* iov, int count, off_t offset) {
  if (silent_call == Silent::write) wait_for_answer();
  return sys_io::real_pwritev(fd, iov, count, offset);
}

class StallWatchTest : public ProgramTest {
 protected:
  StallWatchTest() : saved_(ui::stall_times()) {
    ui::stall_times() = {std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};
  }
  ~StallWatchTest() override {
    share_answers();
    sys_io::restore();
    ui::stall_times() = saved_;
  }
  void go_silent(Silent call) {
    const std::lock_guard lock(mutex);
    silent = true;
    silent_path = chat();
    silent_call = call;
    sys_io::open_fn = silent_open;
    sys_io::pwritev_fn = silent_pwritev;
  }
  static void share_answers() {
    {
      const std::lock_guard lock(mutex);
      silent = false;
    }
    answer.notify_all();
  }
  static QStringList texts(const ui::MainWindow& window) {
    return window.findChild<ui::RoomNotice*>(QStringLiteral("RoomNotice"))->texts();
  }
  static bool stall_told(const ui::MainWindow& window) {
    for (const QString& text : texts(window)) {
      if (text.contains(QStringLiteral("応答していません"))) return true;
    }
    return false;
  }
  ui::StallTimes saved_;
};

TEST_F(StallWatchTest, ASendWaitingOnASilentShareIsToldThenFailedAndWritesNothing) {
  write_settings();
  write_room("A\r\nB\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  go_silent(Silent::open_for_change);
  window->Edit1->setText(QStringLiteral("hi"));
  QTest::keyClick(window->Edit1, Qt::Key_Return);

  // Told while the send waits, and the window answers meanwhile.
  EXPECT_TRUE(QTest::qWaitFor([&] { return stall_told(*window); }, 5000));
  EXPECT_TRUE(boxes_.errors.empty());
  window->Memo1->go_to_top();
  // Failed once the share has been silent long enough: the text stays typed and can be sent.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes_.errors.empty(); }, 10000));
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ファイル " + chat() + " は開けません."});
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("hi"));
  EXPECT_FALSE(window->sending());

  // The share answers: the send it gave up on writes nothing and shows no second error.
  share_answers();
  window->finish_pending();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !stall_told(*window); }, 5000));
  EXPECT_EQ(read_bytes(chat()), "A\r\nB\r\n");
  EXPECT_EQ(boxes_.errors.size(), 1U);
  // Sent again, it goes through.
  press(*window, Qt::Key_Return);
  EXPECT_EQ(read_bytes(chat()), "taro >hi\r\nA\r\nB\r\n\r\n");
}

TEST_F(StallWatchTest, ASendWhoseWriteHasBegunIsNotTakenBack) {
  write_settings();
  write_room("A\r\nB\r\n", "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  go_silent(Silent::write);
  window->Edit1->setText(QStringLiteral("hi"));
  QTest::keyClick(window->Edit1, Qt::Key_Return);
  const auto says_it_will_be_written = [&] {
    for (const QString& text : texts(*window)) {
      if (text.contains(QStringLiteral("応答が戻れば書き込まれます"))) return true;
    }
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor(says_it_will_be_written, 10000));
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_TRUE(window->sending());
  share_answers();
  window->finish_pending();
  EXPECT_EQ(read_bytes(chat()), "taro >hi\r\nA\r\nB\r\n\r\n");
  EXPECT_TRUE(boxes_.errors.empty());
  EXPECT_EQ(window->Edit1->text(), "");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !stall_told(*window); }, 5000));
}

}  // namespace
}  // namespace velodi::test
