// Small helpers shared by the tests: a temporary folder, whole-file bytes, and child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velodi::test {

// A new empty folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// The whole content of a file; fails the current test if it cannot be read.
std::string read_bytes(const std::string& path);
// Replaces the content of a file, creating it.
void write_bytes(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Result of a child process run to its end.
struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell) and waits for it.
RunResult run(const std::vector<std::string>& argv);

// A child process whose standard output can be read line by line while it runs.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reads standard output up to the next newline; empty at the end of output.
  std::string read_line();
  // Waits for the end and returns the exit code (-1 when it did not exit normally).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

// Path of the roomtool program under test.
std::string roomtool();

}  // namespace velodi::test
