// What a room's files lie on: the mount's kind from the mount table and statfs, whether it keeps
// copies on other machines out, what roomtool and the window say about it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>
#include <string>

#include "share_kind.h"
#include "test_support.h"

namespace velodi {
namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr long kFuseMagic = 0x65735546;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kNfsMagic = 0x6969;

// A mount table line for device 0:DEV at mount point, of type with super options.
std::string mount_line(int id, int dev, const std::string& point, const std::string& type,
                       const std::string& super_options, const std::string& optional_fields = "shared:1") {
  return std::to_string(id) + " 1 0:" + std::to_string(dev) + " / " + point + " rw,relatime " + optional_fields +
         " - " + type + " source " + super_options + "\n";
}

const std::string kRoot = mount_line(20, 1, "/", "ext4", "rw,errors=remount-ro");

struct KindCase {
  const char* name;
  std::string type;
  std::string options;
  long magic;
  std::string class_name;
  bool apart;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class MountKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(MountKind, IsNamedFromItsTypeAndOptions) {
  const KindCase& c = GetParam();
  const std::string table = kRoot + mount_line(30, 40, "/mnt/room", c.type, c.options);
  const ShareKind kind = share_kind_from(table, makedev(0, 40), "/mnt/room/chat", c.magic);
  EXPECT_EQ(share_class_name(kind), c.class_name);
  EXPECT_EQ(keeps_machines_apart(kind), c.apart);
  // The window names exactly the kinds that do not keep other machines out.
  EXPECT_EQ(share_warning(kind).empty(), c.apart);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountKind,
    ::testing::Values(
        KindCase{"ext4", "ext4", "rw", kExt4Magic, "local", true},
        KindCase{"cifs", "cifs", "rw,vers=3.1.1,cache=strict,username=taro", kCifsMagic, "smb", true},
        KindCase{"cifs_nobrl", "cifs", "rw,vers=3.1.1,cache=strict,nobrl", kCifsMagic, "smb nobrl", false},
        KindCase{"smb3_nolock", "smb3", "rw,nolock", kCifsMagic, "smb nobrl", false},
        KindCase{"nfs3", "nfs", "rw,vers=3,local_lock=none,addr=10.0.0.1", kNfsMagic, "nfs", true},
        KindCase{"nfs3_nolock", "nfs", "rw,vers=3,nolock,addr=10.0.0.1", kNfsMagic, "nfs local locks", false},
        KindCase{"nfs_local_posix", "nfs", "rw,vers=3,local_lock=posix", kNfsMagic, "nfs local locks", false},
        KindCase{"nfs_local_all", "nfs4", "rw,vers=4.2,local_lock=all", kNfsMagic, "nfs local locks", false},
        // Only flock() locks stay on the client; ours are fcntl locks.
        KindCase{"nfs_local_flock", "nfs", "rw,vers=3,local_lock=flock", kNfsMagic, "nfs", true},
        KindCase{"nfs4", "nfs4", "rw,vers=4.2", kNfsMagic, "nfs", true},
        KindCase{"sshfs", "fuse.sshfs", "rw,user_id=0,group_id=0", kFuseMagic, "fuse sshfs", false},
        KindCase{"smbnetfs", "fuse.smbnetfs", "rw,user_id=0,group_id=0", kFuseMagic, "fuse smbnetfs", false},
        KindCase{"rclone", "fuse.rclone", "rw,user_id=0,group_id=0", kFuseMagic, "fuse rclone", false},
        KindCase{"gvfs", "fuse.gvfsd-fuse", "rw,user_id=1000,group_id=1000", kFuseMagic, "fuse gvfsd-fuse", false},
        KindCase{"fuse_without_subtype", "fuse", "rw,user_id=0,group_id=0", kFuseMagic, "fuse", false},
        // A FUSE file system on a disk of this machine (ntfs-3g): no other machine is on it.
        KindCase{"fuseblk", "fuseblk", "rw,user_id=0,group_id=0,allow_other", kFuseMagic, "local", true}),
    [](const ::testing::TestParamInfo<KindCase>& row) { return std::string(row.param.name); });

TEST(MountTable, TheMountThatHoldsTheFolderIsTheOneThatCounts) {
  // One device mounted twice (a bind mount), and another share mounted inside the first.
  const std::string table = kRoot + mount_line(30, 40, "/srv", "ext4", "rw") +
                            mount_line(31, 41, "/srv/share", "fuse.sshfs", "rw") +
                            mount_line(32, 41, "/home/taro/share", "fuse.sshfs", "rw") +
                            mount_line(33, 42, "/srv/share/inner", "cifs", "rw,nobrl");
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 41), "/srv/share/room", kFuseMagic)), "fuse sshfs");
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 42), "/srv/share/inner/room", kCifsMagic)),
            "smb nobrl");
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 40), "/srv/other", kExt4Magic)), "local");
  // "/srv/shared" does not lie under "/srv/share".
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 40), "/srv/shared", kExt4Magic)), "local");
}

TEST(MountTable, EscapedMountPointsAndOddLinesAreRead) {
  const std::string table = "garbage line\n\n" + kRoot +
                            mount_line(30, 40, "/media/taro/My\\040Share", "fuse.smbnetfs", "rw", "") +
                            "31 1 0:43 / /mnt/short rw - \n";
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 40), "/media/taro/My Share/room", kFuseMagic)),
            "fuse smbnetfs");
  // No usable line for the device: statfs's answer stands.
  EXPECT_EQ(share_class_name(share_kind_from(table, makedev(0, 43), "/mnt/short", kCifsMagic)), "smb");
  EXPECT_EQ(share_class_name(share_kind_from("", makedev(0, 44), "/x", kFuseMagic)), "fuse");
  EXPECT_EQ(share_class_name(share_kind_from("", makedev(0, 44), "/x", kExt4Magic)), "local");
  // statfs speaks for the path itself when the table says otherwise.
  const std::string wrong = kRoot + mount_line(30, 40, "/mnt/room", "ext4", "rw");
  EXPECT_EQ(share_class_name(share_kind_from(wrong, makedev(0, 40), "/mnt/room", kNfsMagic)), "nfs");
}

TEST(ShareWarning, NamesTheShareAndWhatWouldHold) {
  const std::string what_holds = "nobrl なしのカーネルの SMB マウントと、ロックサービスの動く NFS";
  for (const std::string client : {"sshfs", "smbnetfs", "rclone", "gvfsd-fuse", ""}) {
    const std::string text = share_warning({ShareFamily::fuse, client, false});
    EXPECT_NE(text.find(what_holds), std::string::npos) << client;
    EXPECT_NE(text.find("消えた自分の行はここでお知らせします"), std::string::npos) << client;
  }
  EXPECT_NE(share_warning({ShareFamily::fuse, "sshfs", false}).find("sshfs"), std::string::npos);
  // rclone's caching mount: other machines do not see this copy's lines at all.
  EXPECT_NE(share_warning({ShareFamily::fuse, "rclone", false}).find("まったく見えず"), std::string::npos);
  // GNOME's share: no copy kept out, and a save cut short can lose the old lines.
  const std::string gvfs = share_warning({ShareFamily::fuse, "gvfsd-fuse", false});
  EXPECT_NE(gvfs.find("GNOME"), std::string::npos);
  EXPECT_NE(gvfs.find("古い行が失われる"), std::string::npos);
  EXPECT_NE(share_warning({ShareFamily::kernel_smb, "", true}).find("nobrl"), std::string::npos);
  EXPECT_NE(share_warning({ShareFamily::nfs, "", true}).find("local_lock"), std::string::npos);
}

TEST(ShareKindOfAPath, ATemporaryFolderIsLocalAndSoIsAFileNotYetMade) {
  test::TempDir dir;
  test::write_bytes(dir.file("chat.txt"), "a\r\n");
  for (const std::string& path : {dir.file("chat.txt"), dir.file("not-yet.txt"), dir.path()}) {
    const ShareKind kind = share_kind(path);
    EXPECT_EQ(kind.family, ShareFamily::local) << path << ": " << share_class_name(kind);
  }
  // Nor does a hold on it count towards the waits for holds on network shares.
  EXPECT_FALSE(on_network_share(dir.file("chat.txt")));
  EXPECT_FALSE(on_network_share(dir.file("no/such/folder/chat.txt")));
  EXPECT_EQ(share_kind(dir.file("no/such/folder/chat.txt")).family, ShareFamily::local);
  const auto r = test::run({test::roomtool(), "share", dir.file("chat.txt")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "local: keeps copies on other machines out\n");
}

}  // namespace
}  // namespace velodi
