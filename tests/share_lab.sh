#!/usr/bin/env bash
# The share lab: rooms on real network shares, brought up on this machine.
#
#   bash tests/share_lab.sh ROOMTOOL
#
# In a network, mount and process namespace of its own (so only its own loopback is reached,
# the standard ports are its own, its mounts are seen by no one else, and every process it
# starts ends with it), it starts
#  - an SSH server with two sshfs mounts of one folder (two machines reaching one share),
#  - a Samba server with two smbnetfs mounts of one share,
#  - GNOME's share client twice (two gvfsd and gvfsd-fuse, each on a private session bus of its
#    own, each with an smb:// mount of the same Samba share: two machines),
# each server with its own state folder under a temporary folder, and copies of the program on
# Windows emulated over real SMB with real sharing modes (share_lab_windows.py, Samba's Python
# client library). Then it runs copies of `roomtool copy` on the mounts and checks:
#  - the mount's kind is named right for each mount;
#  - an exclusive create (O_CREAT | O_EXCL, as the lock files are made) raced through two mounts
#    at the same moment is won by exactly one of the two, 20 times (share_lab_files.py): it
#    must be for sshfs, smbnetfs and gvfs; for the mixed pairs, and for a mkdir raced the same
#    way, it is only told;
#  - a load through one mount right after a write through the other gets the whole file;
#  - in a room of 20,000 old lines ("old 1" just above the banner, "old 20000" on top), ten
#    copies on one mount (sshfs, smbnetfs) lose no line, report none, and leave the room whole:
#    no old line lost, no line broken (one that is neither a copy's "cN >line K", an old line,
#    an empty line nor the banner) or there twice, the banner at the bottom; so do two copies on
#    one gvfs mount in a room of 3,000 old lines;
#  - across two mounts (ten copies on two sshfs or two smbnetfs mounts; a copy on each gvfs
#    instance), in a room of 20,000 old lines, the room is left whole as above, and every line
#    of ours that is lost was reported by one of our copies ("lost LINE" by its own copy, or
#    "gone LINE" by any); so is a room with a copy on each gvfs instance beside eight on the
#    smbnetfs mounts;
#  - beside the Windows copies (a room of 200 old lines), every line of ours and every old line
#    lost was reported by one of our copies (the Windows copies' lines lost are told);
#  - the two oldest lines above the banner, removed on the server by hand (under the room's lock
#    file) while copies on two sshfs mounts post, stay removed, are reported "gone" by every
#    copy, and no copy takes the room for reset;
#  - ten joins at once through two mounts (sshfs, smbnetfs) count exactly ten in a chat log file
#    at 0, and eight leaves at once then leave exactly two and their eight leave lines, with the
#    chat file not reset; five rounds each;
#  - a post through gvfs-fuse goes through.
# It prints the figures of each room: posts, posted, failed, lost (ours and the Windows
# copies'), old lines lost, reported, broken; of each join and leave race the count's drift. A
# stack whose server or client cannot be started is skipped with a message saying why; the lab
# fails only when a check fails. Needs root (namespaces, FUSE mounts). Every call that could
# hang on a FUSE mount runs under a timeout, and the whole lab under one.
#
# SHARE_LAB_STACKS picks the stacks to run (default "sshfs smbnetfs windows gvfs"); with
# SHARE_LAB_KEEP set to a folder, the copies' outputs and the rooms as they ended are kept there;
# SHARE_LAB_THEN is a command run inside the lab at the end, with the mounts still up and LAB
# naming the lab's folder (mnt/ssh1, mnt/smb1/127.0.0.1/room, gvfs/..., gvfs2/..., share/...),
# to try the program there by hand.
set -uo pipefail

roomtool=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

say() { echo "share lab: $*"; }

if [ -z "${SHARE_LAB_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root for its namespaces and FUSE mounts"
    exit 0
  fi
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    say "skipped: no network, mount and process namespace can be made here"
    exit 0
  fi
  # The lab's shell is the first process of its process namespace: when it ends, every process
  # left in there (a session bus, a gvfsd that its bus started) is ended with it.
  exec timeout --kill-after=10 900 unshare --net --mount --propagation private --pid --fork --mount-proc \
    --kill-child=TERM env SHARE_LAB_INSIDE=1 bash "$0" "$@"
fi

# --- inside the namespaces --------------------------------------------------------------------

ip link set lo up
lab=$(mktemp -d -t share-lab.XXXXXX)
failures=0
pids=()
# Process groups of their own (servers and session buses, with what they start), ended whole.
groups=()
# The host's /run stays untouched: the SSH server wants its privilege separation folder there.
mount -t tmpfs -o mode=755 share-lab-run /run
mkdir -p /run/sshd

stacks=" ${SHARE_LAB_STACKS:-sshfs smbnetfs windows gvfs} "
wanted() { [[ $stacks == *" $1 "* ]]; }

cleanup() {
  exec 2>/dev/null
  touch "$lab/stop-gvfs" "$lab/stop-gvfs2"
  [ -n "${SHARE_LAB_KEEP:-}" ] && mkdir -p "$SHARE_LAB_KEEP" && cp -r "$lab/runs/." "$SHARE_LAB_KEEP/"
  # FUSE mounts first (lazily: a hung client must not hold up the end), then the servers.
  for m in $(awk -v lab="$lab" '$5 ~ "^"lab {print $5}' /proc/self/mountinfo | sort -r); do
    timeout 10 fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -9 -- "-$g" 2>/dev/null; done
  rm -rf --one-file-system "$lab"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# The rooms and their checks (run_room, whole_loads, exclusive_race, join_leave, kind_is, ...).
# shellcheck source=share_lab_rooms.sh
. "$here/share_lab_rooms.sh"
posts=20
interval_ms=120
# The old lines of the rooms reached through two mounts, and of the others.
big_room=20000
small_room=200

mkdir -p "$lab/runs" "$lab/local"
kind_is "$lab" local "the lab's own folder"
have "$python" || { say "no python3: the exclusive create races and the cut are not run"; }
have "$python" && exclusive_race "the lab's own folder" "$lab/local" "$lab/local" told

# --- sshfs ------------------------------------------------------------------------------------

start_ssh() {
  have /usr/sbin/sshd && have sshfs || { say "sshfs skipped: openssh-server or sshfs is not installed"; return 1; }
  local s="$lab/ssh"
  mkdir -p "$s" "$lab/share/ssh" "$lab/mnt/ssh1" "$lab/mnt/ssh2"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$s/user_key" || return 1
  cp "$s/user_key.pub" "$s/authorized_keys"
  cat >"$s/sshd_config" <<EOF
Port 22
ListenAddress 127.0.0.1
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -D -e -f "$s/sshd_config" >"$s/sshd.log" 2>&1 &
  pids+=($!)
  wait_for 10 listening 22 || { say "sshfs skipped: the SSH server did not start: $(tail -n 3 "$s/sshd.log")"; return 1; }
  local m
  for m in 1 2; do
    sshfs -f -o "IdentityFile=$s/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR" \
      "root@127.0.0.1:$lab/share/ssh" "$lab/mnt/ssh$m" >"$s/sshfs$m.log" 2>&1 &
    pids+=($!)
    wait_for 15 mounted "$lab/mnt/ssh$m" || { say "sshfs skipped: mount $m failed: $(tail -n 3 "$s/sshfs$m.log")"; return 1; }
  done
}

if wanted sshfs && start_ssh; then
  ssh1="$lab/mnt/ssh1"
  ssh2="$lab/mnt/ssh2"
  kind_is "$ssh1" "fuse sshfs" "an sshfs mount"
  if have "$python"; then
    exclusive_race "sshfs" "$ssh1" "$ssh2" must
    exclusive_race "sshfs and the SSH server's own disk" "$ssh1" "$lab/share/ssh" told
    exclusive_race "sshfs" "$ssh1" "$ssh2" told mkdir
  fi
  whole_loads "sshfs" "$ssh1/grow.txt" "$ssh2/grow.txt" "$lab/share/ssh/grow.txt"
  run_room "sshfs, one mount" none "$big_room" "$lab/share/ssh/chat.txt" $(alternate "$ssh1/chat.txt" "$ssh1/chat.txt")
  run_room "sshfs, two mounts" reported "$big_room" "$lab/share/ssh/chat.txt" \
    $(alternate "$ssh1/chat.txt" "$ssh2/chat.txt")
  have "$python" && cut=2 run_room "sshfs, two mounts, the two oldest lines cut on the server" reported 50 \
    "$lab/share/ssh/chat.txt" $(alternate "$ssh1/chat.txt" "$ssh2/chat.txt")
  join_leave "sshfs, joins and leaves through two mounts" "$lab/share/ssh" "$ssh1" "$ssh2"
fi

# --- Samba: smbnetfs and the Windows copies -------------------------------------------------

smb_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

start_smb() {
  have smbd && have smbpasswd || { say "Samba skipped: samba is not installed"; return 1; }
  local s="$lab/smb"
  mkdir -p "$s"/{lock,state,cache,pid,private,ncalrpc,log} "$lab/share/smb"
  cat >"$s/smb.conf" <<EOF
[global]
  server role = standalone server
  smb ports = 445
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2
  lock directory = $s/lock
  state directory = $s/state
  cache directory = $s/cache
  pid directory = $s/pid
  private dir = $s/private
  ncalrpc dir = $s/ncalrpc
  log file = $s/log/%m.log
  passdb backend = tdbsam:$s/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[room]
  path = $lab/share/smb
  read only = no
EOF
  printf '[global]\n  client min protocol = SMB2\n  disable netbios = yes\n' >"$s/client.conf"
  printf '%s\n%s\n' "$smb_password" "$smb_password" | smbpasswd -c "$s/smb.conf" -a -s root >/dev/null || return 1
  # A session of its own: when smbd ends it signals its whole process group.
  setsid smbd -F --no-process-group -s "$s/smb.conf" --debug-stdout -d1 >"$s/smbd.log" 2>&1 &
  pids+=($!)
  groups+=($!)
  wait_for 20 listening 445 || { say "Samba skipped: smbd did not start: $(tail -n 3 "$s/smbd.log")"; return 1; }
}

start_smbnetfs() {
  have smbnetfs || { say "smbnetfs skipped: smbnetfs is not installed"; return 1; }
  local m home
  for m in 1 2; do
    home="$lab/smbnetfs$m"
    mkdir -p "$home/.smb" "$lab/mnt/smb$m"
    printf '[global]\n  client min protocol = SMB2\n  disable netbios = yes\n' >"$home/.smb/smb.conf"
    printf 'auth "127.0.0.1" "root" "%s"\nsmb_query_browsers "false"\n' "$smb_password" >"$home/.smb/smbnetfs.conf"
    chmod 600 "$home/.smb/smbnetfs.conf"
    HOME=$home smbnetfs "$lab/mnt/smb$m" -f -o "config=$home/.smb/smbnetfs.conf" >"$home/smbnetfs.log" 2>&1 &
    pids+=($!)
    wait_for 15 mounted "$lab/mnt/smb$m" && wait_for 20 timeout 5 ls "$lab/mnt/smb$m/127.0.0.1/room" ||
      { say "smbnetfs skipped: mount $m failed: $(tail -n 3 "$home/smbnetfs.log")"; return 1; }
  done
}

windows_ready() {
  have "$python" && "$python" -c 'import samba.samba3.libsmb_samba_internal' 2>/dev/null
}

smbnetfs_up=0
if { wanted smbnetfs || wanted windows || wanted gvfs; } && start_smb; then
  kind_is "$lab/share/smb" local "the Samba server's own disk"
  if start_smbnetfs; then
    smbnetfs_up=1
    smb1="$lab/mnt/smb1/127.0.0.1/room"
    smb2="$lab/mnt/smb2/127.0.0.1/room"
    kind_is "$smb1" "fuse smbnetfs" "an smbnetfs mount"
    if wanted smbnetfs; then
      if have "$python"; then
        # smbnetfs lets both mounts create one new file: the program's lock is a folder there.
        exclusive_race "smbnetfs" "$smb1" "$smb2" told
        exclusive_race "smbnetfs and the Samba server's own disk" "$smb1" "$lab/share/smb" told
        exclusive_race "smbnetfs" "$smb1" "$smb2" must mkdir
      fi
      whole_loads "smbnetfs" "$smb1/grow.txt" "$smb2/grow.txt" "$lab/share/smb/grow.txt"
      run_room "smbnetfs, one mount" none "$big_room" "$lab/share/smb/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb1/chat.txt")
      run_room "smbnetfs, two mounts" reported "$big_room" "$lab/share/smb/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb2/chat.txt")
      join_leave "smbnetfs, joins and leaves through two mounts" "$lab/share/smb" "$smb1" "$smb2"
    fi
  fi
  if ! wanted windows; then
    :
  elif windows_ready; then
    if [ "$smbnetfs_up" -eq 1 ]; then
      run_room "Windows copies with copies on one smbnetfs mount" windows "$small_room" "$lab/share/smb/chat.txt" \
        $(alternate windows "$smb1/chat.txt")
    fi
    run_room "Windows copies with copies on the server's own disk" windows "$small_room" "$lab/share/smb/chat.txt" \
      $(alternate windows "$lab/share/smb/chat.txt")
  else
    say "Windows copies skipped: python3-samba is not installed"
  fi
fi

# --- gvfs -------------------------------------------------------------------------------------

# Starts GNOME's share client as on a machine of its own: gvfsd and gvfsd-fuse on a private
# session bus, in a process group of its own that the lab ends whole, with an smb:// mount of
# the Samba share at $lab/gvfs$1.
#   start_gvfs SUFFIX
start_gvfs() {
  local g="gvfs$1"
  [ -e "$lab/smb/smbd.log" ] && listening 445 || { say "gvfs skipped: no Samba server to reach"; return 1; }
  have /usr/libexec/gvfsd && have /usr/libexec/gvfsd-fuse && have gio && have dbus-run-session && have setsid ||
    { say "gvfs skipped: gvfs, gvfs-fuse, gvfs-backends or dbus is not installed"; return 1; }
  mkdir -p "$lab/$g" "$lab/$g-home" "$lab/$g-run"
  chmod 700 "$lab/$g-run"
  cat >"$lab/$g.sh" <<EOF
/usr/libexec/gvfsd --replace --no-fuse >"$lab/$g-d.log" 2>&1 &
/usr/libexec/gvfsd-fuse -f "$lab/$g" >"$lab/$g-fuse.log" 2>&1 &
for i in \$(seq 1 100); do grep -q " $lab/$g " /proc/self/mountinfo && break; sleep 0.1; done
printf 'root\nWORKGROUP\n%s\n' "$smb_password" | timeout 30 gio mount smb://127.0.0.1/room >"$lab/$g-gio.log" 2>&1
echo "mount: \$?" >>"$lab/$g-gio.log"
while [ ! -e "$lab/stop-$g" ]; do sleep 0.2; done
timeout 10 gio mount -u smb://127.0.0.1/room
EOF
  # setsid makes the session bus's process the leader of a new process group, in which the bus,
  # gvfsd, gvfsd-fuse and the backends they start all stay.
  HOME="$lab/$g-home" XDG_RUNTIME_DIR="$lab/$g-run" GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1 \
    setsid dbus-run-session -- bash "$lab/$g.sh" >"$lab/$g-session.log" 2>&1 &
  pids+=($!)
  groups+=($!)
  local room="$lab/$g/smb-share:server=127.0.0.1,share=room"
  wait_for 40 timeout 5 test -d "$room" ||
    { say "gvfs skipped: the smb:// mount $g did not come up: $(tail -n 3 "$lab/$g-gio.log" "$lab/$g-session.log" 2>/dev/null | tr '\n' ' ')"; return 1; }
}

if wanted gvfs && start_gvfs ""; then
  gvfs_room="$lab/gvfs/smb-share:server=127.0.0.1,share=room"
  kind_is "$gvfs_room" "fuse gvfsd-fuse" "a gvfs-fuse mount"
  printf -- '--Velodi2 ChatSystem--\r\n' >"$lab/share/smb/chat.txt"
  sleep 0.5
  if timeout 30 "$roomtool" post "$gvfs_room/chat.txt" taro "through gvfs"; then
    if wait_for 10 grep -qx $'taro >through gvfs\r' "$lab/share/smb/chat.txt"; then
      say "gvfs: a post through gvfs-fuse went through"
    else
      fail "gvfs: the post did not reach the server"
    fi
  else
    fail "gvfs: a post through gvfs-fuse failed"
  fi
  # gvfs-fuse keeps one stream per file for all who open it: two copies on one machine that reach
  # the file through one gvfs mount must be kept apart by the lock file alone.
  posts=60 run_room "gvfs, two copies on one mount" none 3000 "$lab/share/smb/chat.txt" \
    "$gvfs_room/chat.txt" "$gvfs_room/chat.txt"
  if start_gvfs 2; then
    gvfs_room2="$lab/gvfs2/smb-share:server=127.0.0.1,share=room"
    kind_is "$gvfs_room2" "fuse gvfsd-fuse" "the second gvfs-fuse mount"
    if have "$python"; then
      exclusive_race "gvfs, two instances" "$gvfs_room" "$gvfs_room2" must
      exclusive_race "gvfs, two instances" "$gvfs_room" "$gvfs_room2" told mkdir
      [ "$smbnetfs_up" -eq 1 ] && exclusive_race "gvfs and smbnetfs" "$gvfs_room" "$smb1" told
    fi
    run_room "gvfs, two instances, one copy on each" reported "$big_room" "$lab/share/smb/chat.txt" \
      "$gvfs_room/chat.txt" "$gvfs_room2/chat.txt"
    if [ "$smbnetfs_up" -eq 1 ]; then
      name="gvfs, one copy on each instance beside four on each smbnetfs mount"
      # gvfs-fuse drops a save without a word where another client has the file open: each save
      # through it is looked at in place, and made again until it is there.
      run_room "$name" reported "$big_room" "$lab/share/smb/chat.txt" "$gvfs_room/chat.txt" "$gvfs_room2/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb2/chat.txt" 8)
      say "gvfs: the copies through gvfs-fuse: $(tail -n 1 "$(run_folder "$name")/c0.out"); $(tail -n 1 "$(run_folder "$name")/c1.out")"
      if cmp -s <(timeout 60 "$roomtool" load "$gvfs_room/chat.txt") "$(run_folder "$name")/final.txt"; then
        say "gvfs: the file through gvfs-fuse at the end is the server's"
      else
        say "gvfs: the file through gvfs-fuse at the end differs from the server's"
      fi
    fi
  fi
fi

if [ -n "${SHARE_LAB_THEN:-}" ]; then
  # For trying the program on the shares by hand: the mounts are up until the command ends.
  LAB=$lab bash -c "$SHARE_LAB_THEN"
fi

if [ "$failures" -ne 0 ]; then
  say "$failures check(s) failed (SHARE_LAB_KEEP=FOLDER keeps the copies' outputs)"
  exit 1
fi
say "all checks passed"
