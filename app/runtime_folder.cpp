/*
 * Builds a folder path from the environment and the effective user, tries to create it, and
 * exports it only after checking what is really there.
 */
#include "runtime_folder.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velodi {

void settle_runtime_folder() {
  const char* set = ::getenv("XDG_RUNTIME_DIR");
  if (set != nullptr && *set != '\0') return;
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr || user->pw_name == nullptr) return;
  const char* temp = ::getenv("TMPDIR");
  std::string folder = temp != nullptr && *temp == '/' ? temp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += std::string("/runtime-") + user->pw_name;
  ::mkdir(folder.c_str(), 0700);  // fails when it is there already, which the check below judges
  struct stat st {};
  // lstat looks at a link itself, so a link to a good folder fails S_ISDIR; mode 0750 fails too,
  // since 0750 & 0077 is 0050.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace velodi
