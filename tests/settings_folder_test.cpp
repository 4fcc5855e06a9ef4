// Where the settings live: beside a program whose folder the user can write, else in the
// user's own folder, made on the first start with an empty set.dat and the first-run marker.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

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
    std::optional<std::string> set_dat;  // nothing: a dangling symbolic link
    bool marker;
  } const cases[] = {
      {"saved settings, first start done", std::string("/r/chat.txt\r\ntaro\r\n/r/log.txt\r\n"), false},
      {"empty settings, first start done", std::string(kEmptySettings), false},
      {"short settings, first start done", std::string("one\r\n"), false},
      {"first start not yet done", std::string(kEmptySettings), true},
      {"set.dat a dangling link", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir.path() + "/";
    if (c.set_dat) {
      write_bytes(folder + "set.dat", *c.set_dat);
    } else {
      ASSERT_EQ(::symlink("/nonexistent/set.dat", (folder + "set.dat").c_str()), 0);
    }
    if (c.marker) write_bytes(folder + "ch.dat", "");
    prepare_user_folder(folder);
    if (c.set_dat) {
      EXPECT_EQ(read_bytes(folder + "set.dat"), *c.set_dat) << c.name;
    }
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

}  // namespace
}  // namespace velodi
