// Where the settings live: beside a program whose folder the user can write, else in the
// user's own folder, made on the first start with an empty set.dat and the first-run marker,
// and used only when it is the user's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "settings.h"
#include "settings_folder.h"
#include "test_support.h"

namespace velodi {
namespace {

using test::exists;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

constexpr const char* kEmptySettings = "\r\n\r\n\r\n";

std::string account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UserFolder, FromXdgConfigHomeElseFromHome) {
  struct {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string folder;
  } const cases[] = {
      {"XDG_CONFIG_HOME", "/x/cfg", "/h", "/x/cfg/velodi2/"},
      {"XDG_CONFIG_HOME with a separator at its end", "/x/cfg//", "/h", "/x/cfg/velodi2/"},
      {"XDG_CONFIG_HOME the root", "/", "/h", "/velodi2/"},
      {"XDG_CONFIG_HOME unset", nullptr, "/h", "/h/.config/velodi2/"},
      {"XDG_CONFIG_HOME empty", "", "/h/", "/h/.config/velodi2/"},
      {"XDG_CONFIG_HOME relative, which does not count", "cfg", "/h", "/h/.config/velodi2/"},
      {"HOME the root", nullptr, "/", "/.config/velodi2/"},
      {"no HOME: the account's home", nullptr, nullptr, account_home() + "/.config/velodi2/"},
      {"HOME relative: the account's home", "", "h", account_home() + "/.config/velodi2/"},
  };
  ASSERT_FALSE(account_home().empty()) << "the user running the tests has no home folder";
  for (const auto& c : cases) EXPECT_EQ(user_folder(c.xdg, c.home), c.folder) << c.name;
}

TEST(UserFolder, FirstStartMakesTheFolderWithEmptySettingsAndTheMarker) {
  TempDir dir;
  const std::string folder = dir.file("config/deeper/velodi2/");
  prepare_user_folder(folder);
  EXPECT_EQ(read_bytes(folder + "set.dat"), kEmptySettings);
  EXPECT_TRUE(exists(folder + "ch.dat"));
  EXPECT_EQ(read_bytes(folder + "ch.dat"), "");
  // Every folder it made is the user's alone.
  for (const char* made : {"config", "config/deeper", "config/deeper/velodi2"}) {
    EXPECT_EQ(mode_of(dir.file(made)), 0700u) << made;
  }
  // The main window reads the settings file there as it forms the path.
  EXPECT_EQ(read_setting(main_settings_path(folder), kLogPathLine), "");
}

TEST(UserFolder, LaterStartsKeepWhatIsThere) {
  struct {
    const char* name;
    std::string set_dat;
    bool marker;
  } const cases[] = {
      {"saved settings, first start done", "/r/chat.txt\r\ntaro\r\n/r/log.txt\r\n", false},
      {"empty settings, first start done", kEmptySettings, false},
      {"short settings, first start done", "one\r\n", false},
      {"first start not yet done", kEmptySettings, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    write_bytes(folder + "set.dat", c.set_dat);
    if (c.marker) write_bytes(folder + "ch.dat", "");
    prepare_user_folder(folder);
    EXPECT_EQ(read_bytes(folder + "set.dat"), c.set_dat) << c.name;
    EXPECT_EQ(exists(folder + "ch.dat"), c.marker) << c.name;
  }
}

TEST(UserFolder, AFolderWithoutSetDatIsAFirstStartAgain) {
  TempDir dir;
  const std::string folder = dir.path() + "/";
  write_bytes(folder + "other.txt", "kept");
  prepare_user_folder(folder);
  EXPECT_EQ(read_bytes(folder + "set.dat"), kEmptySettings);
  EXPECT_TRUE(exists(folder + "ch.dat"));
  EXPECT_EQ(read_bytes(folder + "other.txt"), "kept");
}

TEST(UserFolder, AFolderThatCannotBeMadeNamesSetDat) {
  TempDir dir;
  write_bytes(dir.file("config"), "a file where a folder should be");
  const std::string folder = dir.file("config/velodi2/");
  try {
    prepare_user_folder(folder);
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "ファイル " + folder + "/set.dat を作成できません");
  }
}

// Sets an environment variable for as long as the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsFolder, BesideAWritableProgramElseTheUsersOwn) {
  TempDir program;
  TempDir config;
  const ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  const std::string program_dir = program.path() + "/";
  const std::string user_dir = config.path() + "/velodi2/";

  // A program folder that can be written keeps everything beside the program, as it is.
  const SettingsPlace beside = settings_place_for(program_dir, true);
  EXPECT_EQ(beside.read_from, program_dir);
  EXPECT_EQ(beside.save_to, program_dir);
  EXPECT_TRUE(program.entries().empty());
  EXPECT_TRUE(config.entries().empty());

  const SettingsPlace own = settings_place_for(program_dir, false);
  EXPECT_EQ(own.read_from, user_dir);
  EXPECT_EQ(own.save_to, user_dir);
  // The user's folder is the one checked as the user's own; the program's folder is not.
  EXPECT_TRUE(is_own_folder(own.read_from));
  EXPECT_FALSE(is_own_folder(beside.read_from));
  EXPECT_TRUE(program.entries().empty());
  EXPECT_EQ(read_bytes(config.file("velodi2/set.dat")), kEmptySettings);
  EXPECT_TRUE(exists(config.file("velodi2/ch.dat")));
}

// A portable copy laid out ready in a folder the user cannot write: its set.dat is read until
// the first save puts one into the user's folder, and no first start is made of it.
TEST(SettingsFolder, AReadOnlyProgramFoldersSetDatIsReadUntilTheUsersFolderHasOne) {
  TempDir program;
  TempDir config;
  const ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  const std::string program_dir = program.path() + "/";
  const std::string user_dir = config.path() + "/velodi2/";
  write_bytes(program.file("set.dat"), "/room/chat.txt\r\ntaro\r\n/room/log.txt\r\n");

  const SettingsPlace ready = settings_place_for(program_dir, false);
  EXPECT_EQ(ready.read_from, program_dir);
  EXPECT_EQ(ready.save_to, user_dir);
  // The folder to save into is there, with nothing in it: no first-run marker, no empty set.dat.
  EXPECT_TRUE(exists(config.file("velodi2")));
  EXPECT_FALSE(exists(config.file("velodi2/set.dat")));
  EXPECT_FALSE(exists(config.file("velodi2/ch.dat")));

  // Once saved there, the user's own settings are the ones read.
  write_settings(main_settings_path(user_dir), "/other/chat.txt", "taro", "/other/log.txt");
  const SettingsPlace saved = settings_place_for(program_dir, false);
  EXPECT_EQ(saved.read_from, user_dir);
  EXPECT_EQ(saved.save_to, user_dir);
  EXPECT_EQ(read_bytes(config.file("velodi2/set.dat")), "/other/chat.txt\r\ntaro\r\n/other/log.txt\r\n");
}

TEST(SettingsFolder, TheRunningProgramsFolderIsWritableHere) {
  // The tests run from the build folder, which the user can write.
  const SettingsPlace place = settings_place();
  EXPECT_EQ(place.read_from, program_folder());
  EXPECT_EQ(place.save_to, program_folder());
}

// Runs check in a child process that has become an unprivileged user (nobody), and answers
// its exit code; needs root.
int as_unprivileged_user(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t group = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderWritable, AsTheFileSystemAnswersForThisUser) {
  TempDir dir;
  const std::string folder = dir.path();
  EXPECT_TRUE(folder_writable(folder));
  EXPECT_FALSE(folder_writable(dir.file("missing")));
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(folder_writable(folder));
    return;
  }
  // Root may write anywhere on a writable file system, so the folder answers yes to root; a
  // user who does not own it and has no write bit, as with an installed program's folder, is
  // told no, and one who may write into it is told yes.
  EXPECT_TRUE(folder_writable(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string open_to_all = dir.file("open");
  ASSERT_EQ(::mkdir(open_to_all.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
  EXPECT_EQ(as_unprivileged_user([&] { return !folder_writable(folder); }), 0);
  EXPECT_EQ(as_unprivileged_user([&] { return folder_writable(open_to_all); }), 0);
}

// The user the settings folder belongs to in the tests below, and another one (no account
// needed: only the numbers count).
constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;
constexpr uid_t kOtherUser = 65533;

// Runs body in a child process that has become kUser (no other groups) and answers what body
// answered, or what went wrong in the child.
std::string as_user(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "could not become the user";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kUserGroup) == 0 && ::setuid(kUser) == 0) answer = body();
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + at, answer.size() - at);
      if (n <= 0) ::_exit(4);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended without answering: " + answer;
  return answer;
}

// What the start-up finds for the settings, as the program does it: the place, or the error.
std::string settings_place_found(const std::string& program_dir) {
  try {
    const SettingsPlace place = settings_place_for(program_dir, folder_writable(program_dir));
    return "read " + place.read_from + ", save " + place.save_to;
  } catch (const NotOwnSettingsError& e) {
    return std::string("refused: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
}

// The names in a folder (through a link to one), sorted; "(nothing)" when there is none.
std::vector<std::string> listing(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {"(nothing)"};
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void make_folder(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, kUserGroup), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
  write_bytes(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner, kUserGroup), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The files of one try: a home folder of kUser's with a file of its own (.bashrc) that settings
// chosen by someone else would have the program write, a configuration folder that everyone
// may write (XDG_CONFIG_HOME), and an installed program's folder (not the user's to write).
struct Layout {
  explicit Layout(const TempDir& dir)
      : home(dir.file("home")),
        victim(home + "/.bashrc"),
        config(dir.file("shared")),
        folder(config + "/velodi2"),
        elsewhere(dir.file("others")),
        program(dir.file("program") + "/") {}
  std::string home;
  std::string victim;
  std::string config;
  std::string folder;
  std::string elsewhere;  // a folder of the other user's
  std::string program;
  // Settings that would make the copy write its leave line over the victim.
  std::string hostile_settings() const { return victim + "\r\ntouch ~/owned;:\r\n\r\n"; }
};

// Each case lays out the user's settings folder (or not), and runs the start-up as kUser: a
// folder or file that is not the user's own is refused, naming it, before anything is read or
// written; the user's own are used as before.
TEST(SettingsFolder, OnlyTheUsersOwnFolderIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the start-up as another user";
  const std::string good = "/r/chat.txt\r\ntaro\r\n/r/log.txt\r\n";
  struct Case {
    const char* name;
    std::function<void(const Layout&)> lay;
    std::function<std::string(const Layout&)> expected;
    bool program_settings = false;  // the program's folder holds a set.dat (a portable copy laid out ready)
  };
  const auto refused = [](const char* kind, const char* file, const char* reason) {
    return [=](const Layout& at) { return std::string("refused: ") + kind + " " + at.folder + file + reason; };
  };
  const auto used = [](const Layout& at) { return "read " + at.folder + "/, save " + at.folder + "/"; };
  const char* const kLink = " はシンボリックリンクのため使えません";
  const char* const kOwner = " の所有者が自分ではないため使えません";
  const char* const kWritable = " は他のユーザーが書き込めるため使えません";
  const Case cases[] = {
      {"folder owned by another user",
       [&](const Layout& at) {
         make_folder(at.folder, kOtherUser, 0755);
         make_file(at.folder + "/set.dat", at.hostile_settings(), kOtherUser, 0644);
       },
       refused("設定フォルダ", "", kOwner)},
      {"folder mode 0777",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0777);
         make_file(at.folder + "/set.dat", good, kUser, 0600);
       },
       refused("設定フォルダ", "", kWritable)},
      {"folder a symbolic link to another user's folder",
       [&](const Layout& at) {
         make_folder(at.elsewhere, kOtherUser, 0755);
         make_file(at.elsewhere + "/set.dat", at.hostile_settings(), kOtherUser, 0644);
         ASSERT_EQ(::symlink(at.elsewhere.c_str(), at.folder.c_str()), 0);
       },
       refused("設定フォルダ", "", kLink)},
      {"folder a symbolic link to a folder of the user's own",
       [&](const Layout& at) {
         make_folder(at.elsewhere, kUser, 0700);
         ASSERT_EQ(::symlink(at.elsewhere.c_str(), at.folder.c_str()), 0);
       },
       refused("設定フォルダ", "", kLink)},
      {"set.dat a symbolic link to the user's .bashrc",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         ASSERT_EQ(::symlink(at.victim.c_str(), (at.folder + "/set.dat").c_str()), 0);
       },
       refused("設定ファイル", "/set.dat", kLink)},
      {"set.dat a dangling symbolic link",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         ASSERT_EQ(::symlink((at.home + "/not-yet").c_str(), (at.folder + "/set.dat").c_str()), 0);
       },
       refused("設定ファイル", "/set.dat", kLink)},
      {"ch.dat a symbolic link to the user's .bashrc, no set.dat yet",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         ASSERT_EQ(::symlink(at.victim.c_str(), (at.folder + "/ch.dat").c_str()), 0);
       },
       refused("設定ファイル", "/ch.dat", kLink)},
      {"ch.dat a symbolic link beside a set.dat of the user's own",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         make_file(at.folder + "/set.dat", good, kUser, 0600);
         ASSERT_EQ(::symlink(at.victim.c_str(), (at.folder + "/ch.dat").c_str()), 0);
       },
       refused("設定ファイル", "/ch.dat", kLink)},
      {"set.dat mode 0666, the user's own",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         make_file(at.folder + "/set.dat", good, kUser, 0666);
       },
       refused("設定ファイル", "/set.dat", kWritable)},
      {"set.dat owned by another user",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         make_file(at.folder + "/set.dat", at.hostile_settings(), kOtherUser, 0644);
       },
       refused("設定ファイル", "/set.dat", kOwner)},
      {"set.dat a FIFO",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         ASSERT_EQ(::mkfifo((at.folder + "/set.dat").c_str(), 0600), 0);
         ASSERT_EQ(::chown((at.folder + "/set.dat").c_str(), kUser, kUserGroup), 0);
       },
       refused("設定ファイル", "/set.dat", " は通常のファイルではないため使えません")},
      {"all the user's own",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         make_file(at.folder + "/set.dat", good, kUser, 0600);
         make_file(at.folder + "/ch.dat", "", kUser, 0644);
       },
       used},
      {"first start", [](const Layout&) {}, used},
      {"folder owned by another user, beside a program folder's set.dat",
       [&](const Layout& at) {
         make_folder(at.folder, kOtherUser, 0755);
         make_file(at.folder + "/ch.dat", "", kOtherUser, 0644);
       },
       refused("設定フォルダ", "", kOwner), true},
      {"ch.dat a symbolic link, beside a program folder's set.dat",
       [&](const Layout& at) {
         make_folder(at.folder, kUser, 0700);
         ASSERT_EQ(::symlink(at.victim.c_str(), (at.folder + "/ch.dat").c_str()), 0);
       },
       refused("設定ファイル", "/ch.dat", kLink), true},
      {"no folder yet, beside a program folder's set.dat", [](const Layout&) {},
       [](const Layout& at) { return "read " + at.program + ", save " + at.folder + "/"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const Layout at(dir);
    make_folder(at.home, kUser, 0755);
    make_file(at.victim, "export PATH=$HOME/bin:$PATH\n# the user's own lines\n", kUser, 0644);
    // An old time, so that any write would show in it.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.victim.c_str(), old_times, 0), 0);
    make_folder(at.config, 0, 0777);
    make_folder(at.program, 0, 0755);
    if (c.program_settings) make_file(at.program + "set.dat", good, 0, 0644);
    c.lay(at);
    const std::string victim_bytes = read_bytes(at.victim);
    const std::vector<std::string> home_before = listing(at.home);
    const std::vector<std::string> config_before = listing(at.config);
    const std::vector<std::string> folder_before = listing(at.folder);
    const std::vector<std::string> elsewhere_before = listing(at.elsewhere);

    const std::string found = as_user([&] {
      ::umask(002);  // as many a desktop has it
      ::setenv("XDG_CONFIG_HOME", at.config.c_str(), 1);
      ::setenv("HOME", at.home.c_str(), 1);
      return settings_place_found(at.program);
    });
    const std::string expected = c.expected(at);
    EXPECT_EQ(found, expected);

    // Nothing outside the settings folder was written, nor the file a link leads to.
    EXPECT_EQ(read_bytes(at.victim), victim_bytes);
    const struct stat victim_after = stat_of(at.victim);
    EXPECT_EQ(victim_after.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(victim_after.st_mtim.tv_nsec, old_times[1].tv_nsec);
    EXPECT_EQ(listing(at.home), home_before);
    EXPECT_EQ(listing(at.elsewhere), elsewhere_before);
    EXPECT_EQ(listing(at.program), c.program_settings ? std::vector<std::string>{"set.dat"} : std::vector<std::string>{});
    if (expected.rfind("refused: ", 0) == 0) {
      // A refused folder is left as it was found.
      EXPECT_EQ(listing(at.config), config_before);
      EXPECT_EQ(listing(at.folder), folder_before);
      continue;
    }
    if (c.program_settings) {
      // Made to save into, with nothing in it yet, the user's alone.
      EXPECT_EQ(listing(at.folder), std::vector<std::string>{});
      EXPECT_EQ(stat_of(at.folder).st_uid, kUser);
      EXPECT_EQ(stat_of(at.folder).st_mode & 07777, 0700u);
      continue;
    }
    // Used: the folder and its files are the user's alone, whatever the umask.
    const struct stat folder_st = stat_of(at.folder);
    EXPECT_TRUE(S_ISDIR(folder_st.st_mode));
    EXPECT_EQ(folder_st.st_uid, kUser);
    EXPECT_EQ(folder_st.st_mode & 07777, 0700u);
    for (const char* file : {"/set.dat", "/ch.dat"}) {
      const struct stat st = stat_of(at.folder + file);
      EXPECT_EQ(st.st_uid, kUser) << file;
      EXPECT_EQ(st.st_mode & 022, 0u) << file;
    }
    if (folder_before == std::vector<std::string>{"(nothing)"}) {
      EXPECT_EQ(read_bytes(at.folder + "/set.dat"), kEmptySettings);
      EXPECT_EQ(stat_of(at.folder + "/set.dat").st_mode & 07777, 0600u);
      EXPECT_EQ(stat_of(at.folder + "/ch.dat").st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(read_bytes(at.folder + "/set.dat"), good);
    }
  }
}

// Once the start-up has found the user's own folder, set.dat is saved there only as a file of
// the user's own: never through a link put in its place, and when it is made, mode 0600.
TEST(SettingsFolder, SavesInTheUsersFolderStayInIt) {
  struct {
    const char* name;
    std::function<void(const std::string& set_dat, const std::string& victim)> change;  // after the start
    const char* error;  // nullptr: saved
  } const cases[] = {
      {"a link to another file put in set.dat's place",
       [](const std::string& set_dat, const std::string& victim) {
         ASSERT_EQ(::unlink(set_dat.c_str()), 0);
         ASSERT_EQ(::symlink(victim.c_str(), set_dat.c_str()), 0);
       },
       " はシンボリックリンクのため使えません"},
      {"set.dat made writable by all",
       [](const std::string& set_dat, const std::string&) { ASSERT_EQ(::chmod(set_dat.c_str(), 0666), 0); },
       " は他のユーザーが書き込めるため使えません"},
      {"set.dat removed, made again under umask 002",
       [](const std::string& set_dat, const std::string&) { ASSERT_EQ(::unlink(set_dat.c_str()), 0); }, nullptr},
      {"set.dat as the start made it", [](const std::string&, const std::string&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir program;
    TempDir config;
    TempDir other;
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    const std::string victim = other.file("victim.txt");
    write_bytes(victim, "someone else's lines\n");
    const SettingsPlace place = settings_place_for(program.path() + "/", false);
    ASSERT_EQ(place.save_to, config.path() + "/velodi2/");
    const std::string set_dat = dialog_settings_path(place.save_to);
    c.change(set_dat, victim);

    const mode_t old_mask = ::umask(002);
    std::string error;
    try {
      write_settings(set_dat, "/r/chat.txt", "taro", "/r/log.txt");
    } catch (const NotOwnSettingsError& e) {
      error = e.what();
    }
    ::umask(old_mask);

    EXPECT_EQ(read_bytes(victim), "someone else's lines\n");
    if (c.error != nullptr) {
      EXPECT_EQ(error, "設定ファイル " + set_dat + c.error);
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_bytes(set_dat), "/r/chat.txt\r\ntaro\r\n/r/log.txt\r\n");
    EXPECT_EQ(mode_of(set_dat) & 022, 0u);
  }
}

// A portable copy's set.dat stays usable; the start warns when others may write it or its
// folder, as they would choose the files this copy writes.
TEST(SettingsWarning, WhenOthersMayWriteAPortableCopysSettings) {
  const std::string file_open = " は他のユーザーも書き込めます。書き込める人が、このコピーが書き込むファイルを選べます";
  const std::string folder_open =
      " のフォルダは他のユーザーも書き込めます。書き込める人が、このコピーが書き込むファイルを選べます";
  struct {
    const char* name;
    mode_t folder_mode;
    std::optional<mode_t> set_dat_mode;  // nothing: no set.dat
    bool other_owner;                    // set.dat owned by another user (root only)
    std::optional<std::string> warning;  // the ending after the path; nothing: no warning
  } const cases[] = {
      {"set.dat 0644 in a folder 0755", 0755, 0644, false, std::nullopt},
      {"set.dat 0600 in a folder 0700", 0700, 0600, false, std::nullopt},
      {"set.dat group-writable", 0755, 0664, false, file_open},
      {"set.dat writable by all", 0755, 0646, false, file_open},
      {"folder group-writable", 0775, 0644, false, folder_open},
      {"folder writable by all", 0777, 0644, false, folder_open},
      {"folder writable by all with the sticky bit", 01777, 0644, false, std::nullopt},
      {"set.dat owned by another user", 0755, 0644, true, file_open},
      {"no set.dat in a folder writable by all", 0777, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    const std::string folder = dir.path() + "/";
    const std::string set_dat = folder + "set.dat";
    if (c.set_dat_mode) {
      write_bytes(set_dat, "/r/chat.txt\r\ntaro\r\n/r/log.txt\r\n");
      ASSERT_EQ(::chmod(set_dat.c_str(), *c.set_dat_mode), 0);
      if (c.other_owner) {
        ASSERT_EQ(::chown(set_dat.c_str(), kOtherUser, kUserGroup), 0);
      }
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    const auto warning = settings_warning(folder);
    if (c.warning) {
      EXPECT_EQ(warning, "設定ファイル " + set_dat + *c.warning);
    } else {
      EXPECT_EQ(warning, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace velodi
