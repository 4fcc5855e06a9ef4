// A post refused by a full disk: the error box says the write failed, the window's notice says
// that the disk is full and that the room's lines are all still there (they are), and once
// space is freed the line goes out and the notice goes.
#include <QLineEdit>
#include <QTest>

#include "disk_seams.h"
#include "room_notice.h"
#include "sys_io.h"
#include "ui_support.h"

namespace velodi::test {
namespace {

bool disk_full = false;

// Every write fails with ENOSPC while the disk is full.
ssize_t full_disk_pwritev(int fd, const iovec* iov, int count, off_t offset) {
  if (disk_full) {
    errno = ENOSPC;
    return -1;
  }
  return sys_io::real_pwritev(fd, iov, count, offset);
}

class DiskFullTest : public ProgramTest {
 protected:
  ~DiskFullTest() override { sys_io::restore(); }
  static bool told(const ui::MainWindow& window) {
    for (const QString& text : window.findChild<ui::RoomNotice*>(QStringLiteral("RoomNotice"))->texts()) {
      if (text.contains(QStringLiteral("ディスクがいっぱい"))) return true;
    }
    return false;
  }
};

TEST_F(DiskFullTest, APostOnAFullDiskIsToldAndGoesOutOnceThereIsSpace) {
  std::string room;
  for (int i = 0; i < 3000; ++i) room += "hana >line " + std::to_string(i) + "\r\n";
  write_settings();
  write_room(room, "1\r\n");
  const auto window = start();
  ASSERT_TRUE(window);
  tick(*window);
  // A disk that copies on write, full.
  sys_io::fstatfs_fn = copy_on_write_fstatfs;
  sys_io::pwritev_fn = full_disk_pwritev;
  disk_full = true;
  window->Edit1->setText(QStringLiteral("hi"));
  press(*window, Qt::Key_Return);
  EXPECT_EQ(boxes_.errors, std::vector<std::string>{"ストリームへの書き込みエラー."});
  EXPECT_TRUE(told(*window));
  EXPECT_EQ(read_bytes(chat()), room);
  EXPECT_EQ(window->Edit1->text(), QStringLiteral("hi"));

  disk_full = false;
  press(*window, Qt::Key_Return);
  EXPECT_EQ(read_bytes(chat()), "taro >hi\r\n" + room + "\r\n");
  EXPECT_FALSE(told(*window));
  EXPECT_EQ(boxes_.errors.size(), 1U);
}

}  // namespace
}  // namespace velodi::test
