// What a room's files lie on, as far as keeping copies apart goes.
//
// Copies keep each other out of a file only through file locks (file_hold.h). On one machine the
// kernel keeps them; between machines they hold only where the mount sends them to the server,
// so that every client sees every other client's locks:
//  - the kernel's SMB client sends them as byte-range locks, unless mounted with nobrl (or its
//    synonym nolock);
//  - the kernel's NFS client sends them through its lock service (versions 2 and 3) or the
//    protocol itself (version 4), unless mounted with nolock or local_lock=posix|all;
//  - a FUSE client (sshfs, smbnetfs, rclone, GNOME's gvfsd-fuse, ...) keeps them in this
//    machine's kernel: a copy on another machine, or behind a second mount of the same share,
//    never sees them.
// Which of these a file is on is told by statfs (the file system's magic number, for the path
// itself) and /proc/self/mountinfo (the mount's type, its FUSE subtype and its options, for the
// mount that holds the path).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velodi {

enum class ShareFamily {
  local,       // a file system of this machine
  kernel_smb,  // the kernel's SMB client (cifs, smb3)
  nfs,         // the kernel's NFS client (nfs, nfs4)
  fuse,        // a FUSE client, named by its subtype
};

struct ShareKind {
  ShareFamily family = ShareFamily::local;
  // For FUSE: the client as the mount's subtype names it ("sshfs", "smbnetfs", "rclone",
  // "gvfsd-fuse", ...); empty when the mount names none.
  std::string client;
  // The kernel's SMB client with nobrl or nolock, or the NFS client with nolock or
  // local_lock=posix|all: the locks stay on this machine.
  bool local_locks = false;
  bool operator==(const ShareKind& other) const = default;
};

// Whether a lock taken here is seen by copies on other machines: false for every FUSE client
// and for locks kept on the client.
bool keeps_machines_apart(const ShareKind& kind);

// The kind's name as roomtool prints it: "local", "smb", "smb nobrl", "nfs", "nfs local locks",
// "fuse CLIENT", or "fuse" for a FUSE mount that names no client.
std::string share_class_name(const ShareKind& kind);

// What the main window tells the user about a room on this kind of share (UTF-8): which share it
// is, that copies on other machines are not kept out, and what would keep them out. Empty for a
// kind that keeps machines apart.
std::string share_warning(const ShareKind& kind);

// The kind of the mount that holds a file, from the text of /proc/self/mountinfo: the mount of
// the file's device (st_dev) whose mount point is the longest one that folder (an absolute path
// without links, the file's folder) lies under; the last mount of the device when none is.
// magic is statfs's f_type for the file, which decides when no line is for the device. A
// mountinfo line that cannot be read is skipped.
ShareKind share_kind_from(std::string_view mountinfo, dev_t device, std::string_view folder, long magic);

// The kind of what path lies on: path itself when it exists, else the folder it would be in.
// Never raises; a path that cannot be looked at at all answers local.
ShareKind share_kind(const std::string& path);

// Whether path lies on a share that other machines reach (the kernel's SMB or NFS client, or a
// FUSE client), as share_kind tells. Told once for each device, as fuse_client_of is. Never
// raises.
bool on_network_share(const std::string& path);

// The FUSE client that path lies behind ("sshfs", "smbnetfs", "gvfsd-fuse", ...), as share_kind
// names it; empty for anything else. Told once for each device: the mount table is read the
// first time only, so that a rule asked at every load costs a stat. Never raises.
std::string fuse_client_of(const std::string& path);

}  // namespace velodi
