/*
 * Gives the tests temporary folders, whole-file reads and writes, and child processes started with
 * posix_spawn. run() and Child share one path: a pipe is put in place of the child's output, the
 * arguments are turned into a C array, and the exit code comes from waitpid. run() collects both
 * output streams to their end before it waits, while Child keeps the pipe open between calls and
 * holds bytes read past a newline for the next read_line(). File problems are reported as test
 * failures, but a folder, pipe or process that cannot be made throws.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace velodi::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's in place, so the string must be modifiable.
  std::string templ = (fs::temp_directory_path() / "velodi-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so a test that removed rights can still be cleaned up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk above visits only what is inside the folder, so the folder's own rights are restored
  // separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed open is a non-fatal failure: the test goes on with an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this function only; the calling test continues.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// The pointers borrow from argv's strings, so argv must outlive the result. posix_spawn needs the
// closing null.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copies dup2 makes at
  // 1 and 2 lack the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  auto args = c_args(argv);
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends must be closed before draining, or read() would never report the end
  // of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  RunResult result;
  // Small outputs only: stderr is read after stdout ends.
  result.out = drain(out[0]);
  result.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  result.exit_code = exit_code_of(pid);
  return result;
}

Child::Child(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  auto args = c_args(argv);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  out_fd_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) wait();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// If "a\nb" arrives and output then ends, the calls return "a", "b" and then "". A blank line also
// returns "", so the result alone does not prove the end.
std::string Child::read_line() {
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(buffered_, std::string());
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  const int code = exit_code_of(pid_);
  // Marks the child as collected, so a later wait() returns -1 at once and the destructor does not
  // wait again.
  pid_ = -1;
  return code;
}

std::string roomtool() { return ROOMTOOL_PATH; }

}  // namespace velodi::test
