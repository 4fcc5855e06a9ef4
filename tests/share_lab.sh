#!/usr/bin/env bash
# The share lab: rooms on real network shares, brought up on this machine.
#
#   bash tests/share_lab.sh ROOMTOOL
#
# In a network namespace and a mount namespace of its own (so only its own loopback is reached,
# the standard ports are its own, and its mounts are seen by no one else), it starts
#  - an SSH server with two sshfs mounts of one folder (two machines reaching one share),
#  - a Samba server with two smbnetfs mounts of one share,
#  - GNOME's share client (gvfsd and gvfsd-fuse on a private session bus) with an smb:// mount
#    of the same Samba share,
# each server with its own state folder under a temporary folder, and copies of the program on
# Windows emulated over real SMB with real sharing modes (share_lab_windows.py, Samba's Python
# client library). Then it runs copies of `roomtool copy` on the mounts and checks:
#  - the mount's kind is named right for each mount;
#  - a load through one mount right after a write through the other gets the whole file;
#  - copies on one mount lose no line and report none;
#  - across two mounts, and beside the Windows copies, every line of ours that is lost is one
#    that its copy reported (the check after each post);
#  - a post through gvfs-fuse goes through.
# It prints the figures of each stack: posts, failed, lost, reported. A stack whose server or
# client cannot be started is skipped with a message saying why; the lab fails only when a check
# fails. Needs root (namespaces, FUSE mounts). Every call that could hang on a FUSE mount runs
# under a timeout, and the whole lab under one.
#
# SHARE_LAB_STACKS picks the stacks to run (default "sshfs smbnetfs windows gvfs"); with
# SHARE_LAB_KEEP set to a folder, the copies' outputs and the rooms as they ended are kept there;
# SHARE_LAB_THEN is a command run inside the lab at the end, with the mounts still up and LAB
# naming the lab's folder (mnt/ssh1, mnt/smb1/127.0.0.1/room, gvfs/..., share/...), to try the
# program there by hand.
set -uo pipefail

roomtool=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

say() { echo "share lab: $*"; }

if [ -z "${SHARE_LAB_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root for its namespaces and FUSE mounts"
    exit 0
  fi
  if ! unshare --net --mount true 2>/dev/null; then
    say "skipped: no network and mount namespace can be made here"
    exit 0
  fi
  exec timeout --kill-after=10 420 unshare --net --mount --propagation private \
    env SHARE_LAB_INSIDE=1 bash "$0" "$@"
fi

# --- inside the namespaces --------------------------------------------------------------------

ip link set lo up
lab=$(mktemp -d -t share-lab.XXXXXX)
failures=0
pids=()
# The host's /run stays untouched: the SSH server wants its privilege separation folder there.
mount -t tmpfs -o mode=755 share-lab-run /run
mkdir -p /run/sshd

stacks=" ${SHARE_LAB_STACKS:-sshfs smbnetfs windows gvfs} "
wanted() { [[ $stacks == *" $1 "* ]]; }

cleanup() {
  exec 2>/dev/null
  touch "$lab/stop-gvfs"
  [ -n "${SHARE_LAB_KEEP:-}" ] && mkdir -p "$SHARE_LAB_KEEP" && cp -r "$lab/runs/." "$SHARE_LAB_KEEP/"
  # FUSE mounts first (lazily: a hung client must not hold up the end), then the servers.
  for m in $(awk -v lab="$lab" '$5 ~ "^"lab {print $5}' /proc/self/mountinfo | sort -r); do
    timeout 10 fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf --one-file-system "$lab"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

fail() {
  say "FAILED: $*"
  failures=$((failures + 1))
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

mounted() { grep -q " $1 " /proc/self/mountinfo; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
have() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ]; }

banner=$'--Velodi2 ChatSystem--\r'
posts=20
interval_ms=120

# Runs ten copies of the program in one room and prints the figures; checks them.
#   run_room NAME EXPECT SERVER_FILE WHERE...
# WHERE is ten words, one for each copy: the chat file's path for a copy of ours, or "windows"
# for a Windows copy over SMB (the Samba share's chat.txt). EXPECT is "none" (no line lost, none
# reported), "reported" (every lost line of ours reported) or "figures" (only told). The lines
# left are read from the server's own disk at the end.
run_room() {
  local name=$1 expect=$2 server_file=$3
  shift 3
  local where=("$@") windows=0 w
  for w in "${where[@]}"; do [ "$w" = windows ] && windows=$((windows + 1)); done
  local out="$lab/runs/${name//[^A-Za-z0-9]/-}"
  mkdir -p "$out"
  printf -- '--Velodi2 ChatSystem--\r\n' >"$server_file"
  sleep 0.3
  local i ours=() theirs=() copies=()
  for i in 0 1 2 3 4 5 6 7 8 9; do
    if [ "${where[$i]}" = windows ]; then
      theirs+=("w$i")
      LAB_SMB_USER=root LAB_SMB_PASSWORD="$smb_password" LAB_SMB_CONF="$lab/smb/client.conf" timeout 150 /usr/bin/python3 \
        "$here/share_lab_windows.py" 127.0.0.1 room chat.txt "w$i" "$posts" "$interval_ms" "$out/stop" \
        >"$out/w$i.out" 2>&1 &
      copies+=($!)
    else
      ours+=("c$i")
      timeout 150 "$roomtool" copy "${where[$i]}" "c$i" --posts "$posts" --interval-ms "$interval_ms" --until "$out/stop" \
        >"$out/c$i.out" 2>&1 &
      copies+=($!)
    fi
  done
  pids+=("${copies[@]}")
  # Until every copy has posted (or ended without, as one that fails at its start does).
  local end=$((SECONDS + 90)) done_posting alive p
  while :; do
    done_posting=$(grep -lx posted "$out"/*.out 2>/dev/null | wc -l)
    alive=0
    for p in "${copies[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
    [ "$done_posting" -ge 10 ] && break
    if [ "$alive" -le $((done_posting)) ] || [ $SECONDS -ge $end ]; then
      fail "$name: only $done_posting of 10 copies finished posting: $(grep -hv '^posted\|^lost\|^failed' "$out"/*.out | head -n 3)"
      break
    fi
    sleep 0.1
  done
  sleep 1
  touch "$out/stop"
  wait "${copies[@]}"
  timeout 20 "$roomtool" load "$server_file" >"$out/final.txt" || fail "$name: the room cannot be read"
  local lost=0 lost_ours=0 reported=0 failed=0 unreported=0 back=0 total=0 copy k line
  for copy in "${ours[@]}" "${theirs[@]}"; do
    for k in $(seq 1 "$posts"); do
      total=$((total + 1))
      line="$copy >line $k"
      if grep -q "^failed $k:" "$out/$copy.out"; then
        failed=$((failed + 1))
      elif ! grep -qxF "$line"$'\r' "$out/final.txt"; then
        lost=$((lost + 1))
        [[ $copy == c* ]] && lost_ours=$((lost_ours + 1))
        if [[ $copy == c* ]] && ! grep -qxF "lost $line" "$out/$copy.out"; then
          unreported=$((unreported + 1))
          say "$name: $line was lost and not reported"
        fi
      fi
    done
  done
  for copy in "${ours[@]}"; do
    while read -r word rest; do
      [ "$word" = lost ] || continue
      reported=$((reported + 1))
      grep -qxF "$rest"$'\r' "$out/final.txt" && back=$((back + 1))
    done <"$out/$copy.out"
  done
  local broken
  broken=$(grep -avcx -e $'[cw][0-9] >line [0-9]*\r' -e $'\r' -e "$banner" "$out/final.txt")
  local whose=""
  [ "$windows" -gt 0 ] && whose=" (ours $lost_ours, the Windows copies' $((lost - lost_ours)))"
  say "$name: posts=$total failed=$failed lost=$lost$whose reported=$reported" \
    "(back in the file at the end: $back) unreported=$unreported broken_lines=$broken"
  [ "$expect" = figures ] || [ "$unreported" -eq 0 ] || fail "$name: lost lines that no copy reported"
  if [ "$expect" = none ] && [ $((lost + reported)) -ne 0 ]; then fail "$name: lines lost on one mount"; fi
}

# A load through one mount right after a write through the other gets the whole file, as the
# server's disk has it.
#   whole_loads NAME WRITE_PATH READ_PATH SERVER_PATH
whole_loads() {
  local name=$1 w=$2 r=$3 server=$4 cut=0 round
  for round in $(seq 1 20); do
    timeout 20 "$roomtool" load "$r" >/dev/null 2>&1  # the reading side has the old size cached
    timeout 20 bash -c 'printf "line %d of a file that grows\r\n" $(seq 1 "$2") >"$1"' _ "$w" $((round * 7))
    sleep 0.05
    if ! cmp -s <(timeout 20 "$roomtool" load "$r" 2>/dev/null) "$server"; then
      cut=$((cut + 1))
    fi
  done
  say "$name: loads through the other mount right after a write: $cut of 20 not whole"
  [ "$cut" -eq 0 ] || fail "$name: loads came back cut short"
}

# Ten words: $1 for copies 0, 2, 4, ..., $2 for copies 1, 3, 5, ...
alternate() { echo "$1 $2 $1 $2 $1 $2 $1 $2 $1 $2"; }

# Checks the kind roomtool names for a path.
kind_is() {
  local got
  got=$(timeout 20 "$roomtool" share "$1" | cut -d: -f1)
  if [ "$got" = "$2" ]; then
    say "kind of $3: $got"
  else
    fail "kind of $3: $got, not $2"
  fi
}

mkdir -p "$lab/runs"
kind_is "$lab" local "the lab's own folder"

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
  kind_is "$lab/mnt/ssh1" "fuse sshfs" "an sshfs mount"
  whole_loads "sshfs" "$lab/mnt/ssh1/grow.txt" "$lab/mnt/ssh2/grow.txt" "$lab/share/ssh/grow.txt"
  run_room "sshfs, one mount" none "$lab/share/ssh/chat.txt" $(alternate "$lab/mnt/ssh1/chat.txt" "$lab/mnt/ssh1/chat.txt")
  run_room "sshfs, two mounts" reported "$lab/share/ssh/chat.txt" \
    $(alternate "$lab/mnt/ssh1/chat.txt" "$lab/mnt/ssh2/chat.txt")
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
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import samba.samba3.libsmb_samba_internal' 2>/dev/null
}

smbnetfs_up=0
if { wanted smbnetfs || wanted windows || wanted gvfs; } && start_smb; then
  kind_is "$lab/share/smb" local "the Samba server's own disk"
  if start_smbnetfs; then
    smbnetfs_up=1
    smb1="$lab/mnt/smb1/127.0.0.1/room"
    smb2="$lab/mnt/smb2/127.0.0.1/room"
    kind_is "$smb1" "fuse smbnetfs" "an smbnetfs mount"
    wanted smbnetfs && whole_loads "smbnetfs" "$smb1/grow.txt" "$smb2/grow.txt" "$lab/share/smb/grow.txt"
    wanted smbnetfs && run_room "smbnetfs, one mount" none "$lab/share/smb/chat.txt" \
      $(alternate "$smb1/chat.txt" "$smb1/chat.txt")
    wanted smbnetfs && run_room "smbnetfs, two mounts" reported "$lab/share/smb/chat.txt" \
      $(alternate "$smb1/chat.txt" "$smb2/chat.txt")
  fi
  if ! wanted windows; then
    :
  elif windows_ready; then
    if [ "$smbnetfs_up" -eq 1 ]; then
      run_room "Windows copies with copies on one smbnetfs mount" reported "$lab/share/smb/chat.txt" \
        $(alternate windows "$smb1/chat.txt")
    fi
    run_room "Windows copies with copies on the server's own disk" reported "$lab/share/smb/chat.txt" \
      $(alternate windows "$lab/share/smb/chat.txt")
  else
    say "Windows copies skipped: python3-samba is not installed"
  fi
fi

# --- gvfs -------------------------------------------------------------------------------------

start_gvfs() {
  [ -e "$lab/smb/smbd.log" ] && listening 445 || { say "gvfs skipped: no Samba server to reach"; return 1; }
  have /usr/libexec/gvfsd && have /usr/libexec/gvfsd-fuse && have gio && have dbus-run-session ||
    { say "gvfs skipped: gvfs, gvfs-fuse, gvfs-backends or dbus is not installed"; return 1; }
  mkdir -p "$lab/gvfs" "$lab/gvfs-home" "$lab/gvfs-run"
  chmod 700 "$lab/gvfs-run"
  cat >"$lab/gvfs.sh" <<EOF
/usr/libexec/gvfsd --replace --no-fuse >"$lab/gvfsd.log" 2>&1 &
/usr/libexec/gvfsd-fuse -f "$lab/gvfs" >"$lab/gvfsd-fuse.log" 2>&1 &
for i in \$(seq 1 100); do grep -q " $lab/gvfs " /proc/self/mountinfo && break; sleep 0.1; done
printf 'root\nWORKGROUP\n%s\n' "$smb_password" | timeout 30 gio mount smb://127.0.0.1/room >"$lab/gio.log" 2>&1
echo "mount: \$?" >>"$lab/gio.log"
while [ ! -e "$lab/stop-gvfs" ]; do sleep 0.2; done
timeout 10 gio mount -u smb://127.0.0.1/room
EOF
  HOME="$lab/gvfs-home" XDG_RUNTIME_DIR="$lab/gvfs-run" GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1 \
    dbus-run-session -- bash "$lab/gvfs.sh" >"$lab/gvfs-session.log" 2>&1 &
  pids+=($!)
  gvfs_room="$lab/gvfs/smb-share:server=127.0.0.1,share=room"
  wait_for 40 timeout 5 test -d "$gvfs_room" ||
    { say "gvfs skipped: the smb:// mount did not come up: $(tail -n 3 "$lab/gio.log" "$lab/gvfs-session.log" 2>/dev/null | tr '\n' ' ')"; return 1; }
}

if wanted gvfs && start_gvfs; then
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
  # gvfs-fuse keeps one stream per file for all who open it, so copies on one machine that
  # reach the file through one gvfs mount at once break each other's writes; one copy goes
  # through it, beside copies on another machine. Its figures are told, not checked: gvfs-fuse
  # writes after close() has returned, and its own view of the file can keep a line that the
  # server's file has lost.
  if [ "$smbnetfs_up" -eq 1 ]; then
    run_room "gvfs, one copy beside copies on an smbnetfs mount" figures "$lab/share/smb/chat.txt" \
      "$gvfs_room/chat.txt" $(for i in 1 2 3 4 5 6 7 8 9; do echo "$smb1/chat.txt"; done)
    say "gvfs: the copy through gvfs-fuse: $(tail -n 1 "$lab/runs/gvfs--one-copy-beside-copies-on-an-smbnetfs-mount/c0.out")"
    if cmp -s <(timeout 20 "$roomtool" load "$gvfs_room/chat.txt") "$lab/runs/gvfs--one-copy-beside-copies-on-an-smbnetfs-mount/final.txt"; then
      say "gvfs: the file through gvfs-fuse at the end is the server's"
    else
      say "gvfs: the file through gvfs-fuse at the end differs from the server's"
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
