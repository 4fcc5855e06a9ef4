// Whether two paths name one file: the same file may be spelled in more than one way
// ("room/./log.txt", "room//log.txt", a link to the folder, a share mounted twice on one path).
#pragma once

#include <string>

namespace velodi {

// Whether a and b name the same file: the same device and inode (the file id the share gives)
// when both are there; otherwise the same path once made absolute and lexically normal ("."
// and ".." and doubled separators taken out). Never raises.
bool same_file(const std::string& a, const std::string& b);

}  // namespace velodi
