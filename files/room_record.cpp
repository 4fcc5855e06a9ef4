#include "room_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <sstream>
#include <vector>

#include "small_file.h"

namespace velodi {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file's identity as the record keeps it: device and inode.
std::optional<std::string> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The record's lines, in order.
enum Line { kLog, kIdentity, kBoot, kPid, kTime, kLines };

}  // namespace

std::string room_record_path(const std::string& set_path) {
  const std::size_t slash = set_path.rfind('/');
  return (slash == std::string::npos ? std::string() : set_path.substr(0, slash + 1)) + "in_room.dat";
}

void record_place(const std::string& record, const std::string& log) {
  const std::optional<std::string> identity = identity_of(log);
  if (!identity) return;
  const std::string text = log + "\n" + *identity + "\n" + boot_id() + "\n" + std::to_string(::getpid()) + "\n" +
                           std::to_string(std::time(nullptr)) + "\n";
  // A link in the record's place is not followed: the record is this copy's own file.
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) ::unlink(record.c_str());
}

bool place_left_counted(const std::string& record, const std::string& log) {
  const std::optional<std::string> text = read_small(record);
  if (!text) return false;
  const std::vector<std::string> lines = lines_of(*text);
  if (lines.size() < kLines) return false;
  const std::optional<std::string> identity = identity_of(log);
  // On this boot the keeper saw the end of the run that wrote it, and counted it out.
  return identity && lines[kIdentity] == *identity && lines[kBoot] != boot_id();
}

void forget_place(const std::string& record, long pid) {
  if (pid != 0) {
    const std::optional<std::string> text = read_small(record);
    if (!text) return;
    const std::vector<std::string> lines = lines_of(*text);
    if (lines.size() < kLines || lines[kPid] != std::to_string(pid)) return;
  }
  ::unlink(record.c_str());
}

}  // namespace velodi
