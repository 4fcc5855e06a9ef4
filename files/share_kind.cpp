#include "share_kind.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velodi {

namespace {

// statfs's f_type of the network file systems that matter here (linux/magic.h).
constexpr long kFuseMagic = 0x65735546;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42);
constexpr long kNfsMagic = 0x6969;

// What every notice ends with: what would keep copies on other machines out, and what this
// copy does about lines lost meanwhile.
constexpr std::string_view kWhatHolds =
    "マシンの間でも締め出せるのは、nobrl なしのカーネルの SMB マウントと、ロックサービスの動く NFS です。";
constexpr std::string_view kToldHere = "消えた自分の行はここでお知らせします。";

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(by, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// A mount point as mountinfo writes it: a space, a tab, a line break and a backslash in it are
// written as a backslash and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether folder lies under mount_point, component by component.
bool lies_under(std::string_view folder, std::string_view mount_point) {
  if (mount_point == "/") return !folder.empty() && folder.front() == '/';
  if (folder.substr(0, mount_point.size()) != mount_point) return false;
  return folder.size() == mount_point.size() || folder[mount_point.size()] == '/';
}

bool has_option(const std::vector<std::string_view>& options, std::string_view name) {
  for (const std::string_view o : options) {
    if (o == name) return true;
  }
  return false;
}

// The kind a mount's type and options make.
ShareKind kind_of(std::string_view type, std::string_view options_text) {
  ShareKind kind;
  const std::vector<std::string_view> options = split(options_text, ',');
  if (type == "cifs" || type == "smb3") {
    kind.family = ShareFamily::kernel_smb;
    kind.local_locks = has_option(options, "nobrl") || has_option(options, "nolock");
  } else if (type == "nfs" || type == "nfs4") {
    kind.family = ShareFamily::nfs;
    // local_lock=flock keeps only flock() locks on the client; ours are fcntl locks.
    kind.local_locks = has_option(options, "nolock") || has_option(options, "local_lock=posix") ||
                       has_option(options, "local_lock=all");
  } else if (type == "fuse" || type.substr(0, 5) == "fuse.") {
    kind.family = ShareFamily::fuse;
    if (type.size() > 5) kind.client = std::string(type.substr(5));
  }
  // Anything else is taken for local, fuseblk too: a FUSE file system on a disk of this machine.
  return kind;
}

ShareKind kind_of_magic(long magic) {
  ShareKind kind;
  if (magic == kFuseMagic) kind.family = ShareFamily::fuse;
  if (magic == kCifsMagic || magic == kSmb2Magic) kind.family = ShareFamily::kernel_smb;
  if (magic == kNfsMagic) kind.family = ShareFamily::nfs;
  return kind;
}

// The folder path lies in, as an absolute path without links; nothing when it cannot be had.
std::optional<std::string> real_folder(const std::string& path, bool is_folder) {
  std::string folder = path;
  if (!is_folder) {
    const std::size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

bool keeps_machines_apart(const ShareKind& kind) {
  return kind.family != ShareFamily::fuse && !kind.local_locks;
}

std::string share_class_name(const ShareKind& kind) {
  switch (kind.family) {
    case ShareFamily::local: return "local";
    case ShareFamily::kernel_smb: return kind.local_locks ? "smb nobrl" : "smb";
    case ShareFamily::nfs: return kind.local_locks ? "nfs local locks" : "nfs";
    case ShareFamily::fuse: return kind.client.empty() ? "fuse" : "fuse " + kind.client;
  }
  return "local";
}

std::string share_warning(const ShareKind& kind) {
  if (keeps_machines_apart(kind)) return {};
  std::string text;
  if (kind.family == ShareFamily::kernel_smb) {
    text = "この SMB 共有は nobrl（nolock）付きでマウントされていて、ロックがサーバーに届きません。"
           "他のマシンのコピーと同時に書き込むと行が消えることがあります。";
  } else if (kind.family == ShareFamily::nfs) {
    text = "この NFS 共有は nolock か local_lock 付きでマウントされていて、ロックがこのマシンの中でしか"
           "効きません。他のマシンのコピーと同時に書き込むと行が消えることがあります。";
  } else if (kind.client == "rclone") {
    text = "rclone のマウント上のチャットファイルです。rclone は手元の写しに書き込むため、他のマシンのコピー"
           "にはこのコピーの行がまったく見えず、互いの行を上書きして消し合います。このマウントで部屋を"
           "共有しないでください。";
  } else if (kind.client == "gvfsd-fuse") {
    text = "GNOME の共有（gvfsd-fuse）上のチャットファイルです。ロックがこのマシンの中でしか効かず、"
           "他のマシンのコピーと同時に書き込むと行が消えることがあります。書き込みのたびにファイルを"
           "丸ごと書き直すので、それが途中で切れると古い行が失われることもあります。";
  } else {
    text = "FUSE のクライアント（" + (kind.client.empty() ? std::string("名前なし") : kind.client) +
           "）を通した共有上のチャットファイルです。ロックがこのマシンの中でしか効かず、他のマシン"
           "（同じ共有の別のマウント）のコピーと同時に書き込むと行が消えることがあります。";
  }
  return text.append(kWhatHolds).append(kToldHere);
}

ShareKind share_kind_from(std::string_view mountinfo, dev_t device, std::string_view folder, long magic) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::optional<ShareKind> best;
  std::size_t best_length = 0;
  bool best_is_under = false;
  for (const std::string_view line : split(mountinfo, '\n')) {
    // ID, parent ID, major:minor, root, mount point, options, optional fields..., "-", type,
    // source, super options.
    const std::vector<std::string_view> f = split(line, ' ');
    if (f.size() < 10 || f[2] != wanted) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    const std::string mount_point = unescape(f[4]);
    const bool under = lies_under(folder, mount_point);
    // A mount the folder lies under beats one it does not; a longer one beats a shorter; a later
    // line (mounted over the earlier) beats an equal one.
    const bool better = !best || (under && !best_is_under) ||
                        (under == best_is_under && (!under || mount_point.size() >= best_length));
    if (!better) continue;
    const std::string options = std::string(f[5]) + "," + std::string(dash + 3 < f.size() ? f[dash + 3] : "");
    best = kind_of(f[dash + 1], options);
    best_length = mount_point.size();
    best_is_under = under;
  }
  if (!best) return kind_of_magic(magic);
  // statfs speaks for the path itself: a kernel network client it names is not taken for
  // anything else. (A FUSE file system on a disk, fuseblk, has FUSE's magic number too.)
  const ShareKind by_magic = kind_of_magic(magic);
  const bool kernel_client = by_magic.family == ShareFamily::kernel_smb || by_magic.family == ShareFamily::nfs;
  if (kernel_client && by_magic.family != best->family) return by_magic;
  return *best;
}

ShareKind share_kind(const std::string& path) {
  struct stat st {};
  struct statfs fs {};
  std::string at = path;
  bool is_folder = false;
  if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0) {
    const std::size_t slash = path.find_last_of('/');
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    is_folder = true;
    if (::stat(at.c_str(), &st) != 0 || ::statfs(at.c_str(), &fs) != 0) return {};
  } else {
    is_folder = S_ISDIR(st.st_mode);
  }
  const std::optional<std::string> folder = real_folder(at, is_folder);
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  const std::string mountinfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return share_kind_from(mountinfo, st.st_dev, folder.value_or(std::string()), static_cast<long>(fs.f_type));
}

std::string fuse_client_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) return {};
  }
  static std::mutex mutex;
  static std::map<dev_t, std::string> told;
  {
    const std::lock_guard lock(mutex);
    const auto known = told.find(st.st_dev);
    if (known != told.end()) return known->second;
  }
  const ShareKind kind = share_kind(path);
  const std::string client = kind.family == ShareFamily::fuse ? kind.client : std::string();
  const std::lock_guard lock(mutex);
  return told.emplace(st.st_dev, client).first->second;
}

bool on_network_share(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  static std::mutex mutex;
  static std::map<dev_t, bool> told;
  {
    const std::lock_guard lock(mutex);
    const auto known = told.find(st.st_dev);
    if (known != told.end()) return known->second;
  }
  const bool network = share_kind(path).family != ShareFamily::local;
  const std::lock_guard lock(mutex);
  return told.emplace(st.st_dev, network).first->second;
}

}  // namespace velodi
