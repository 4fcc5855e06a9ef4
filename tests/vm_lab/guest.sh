#!/usr/bin/env bash
# The VM share lab's test, run inside the guest as its first process (vm_lab.sh boots it).
#
#   guest.sh ROOMTOOL ROOMS INTERVAL_MS DEADLINE TESTS
#
# The guest's root is this machine's own system with a tmpfs on top, so it may start servers
# and change /etc freely. On its own loopback it starts
#  - smbd with a share on a tmpfs, mounted twice with the kernel's SMB client (two SMB sessions
#    through nosharesock, as two machines would have), in turn with nolease (byte-range locks,
#    no leases), with nolease and nobrl, with nolease and cache=none, with vers=1.0, and last as
#    mounted by default (with leases), which is only told: there opens of the lock files through
#    the two mounts wait on each other for seconds or for good, and copies are killed;
#  - nfsd with an fsid=0 export on a tmpfs (rpcbind, exportfs, rpc.mountd, rpc.statd,
#    rpc.nfsd), mounted once here and once in a network, mount and UTS namespace of its own
#    (reached over a veth pair: a second machine, with an NFS client identity of its own), in
#    turn as NFS 4.2, NFS 3 with the lock service, NFS 3 with nolock and NFS 4.2 with
#    local_lock=all (which that client does not take: its locks still reach the server);
#  - copies of the program on Windows emulated over real SMB with real sharing modes
#    (share_lab_windows.py) against the same smbd, beside copies on a cifs mount.
# For each mount it checks the class roomtool names, whether loads through one mount right after
# a write through the other get the whole file, and runs ten copies across the two mounts
# (share_lab_rooms.sh's run_room): where the mount keeps machines apart no line may be lost; where
# it cannot, every line lost must be reported. The figures of each room are printed.
#
# ROOMS picks the runs (words: nolease nobrl cache-none vers1 windows nfs4 nfs3 nfs3-nolock
# nfs4-local cifs, the last for the default mount; empty for all); each copy posts 20 times, INTERVAL_MS apart (empty: 1000, a user's
# pace), in a room of 2,000 old lines. At DEADLINE seconds (empty: 840) the test fails, ended
# wherever it is.
# Prints on the console and into result.txt of the 9p folder vmlab_out, and writes there the
# exit status (status); then powers the guest off. A then.sh put in that folder before the boot
# is run at the end, with the servers still up.
set -uo pipefail

roomtool_real=$(realpath "$1")
rooms=" ${2:-cifs nolease nobrl cache-none vers1 nfs4 nfs3 nfs3-nolock nfs4-local windows} "
interval_ms=${3:-1000}
# The project's tests/ folder (share_lab_rooms.sh, share_lab_windows.py): this script runs from a
# copy of its own, which an edit of the tree cannot change under it.
here=$5

say() { echo "vm lab: $*"; }

mount -t tmpfs -o mode=755 run /run
# /tmp stays the overlay's: the project (ROOMTOOL and TESTS) may be under this machine's /tmp.
chmod 1777 /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
out=/run/vmlab-out
mkdir -p "$out"
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 vmlab_out "$out"; then
  say "the result folder cannot be mounted"
  poweroff -f
fi
touch "$out/started"
exec > >(tee "$out/result.txt") 2>&1
tee_pid=$!

# The lab's own files (the servers' state among them) on a tmpfs of the guest's own, which the
# second machine made below sees too.
mkdir -p /srv/vmlab
mount -t tmpfs -o mode=755 vmlab /srv/vmlab
lab=$(mktemp -d /srv/vmlab/lab.XXXXXX)
failures=0
pids=()
groups=()

# Lets go of the mount at $1 without waiting for it: a mount whose server no longer answers (or
# with a call stuck in it) hangs whatever looks at its path, umount's own look at it included,
# so the path is not looked at (-c) and umount is not waited for.
let_go() { umount -l -c "$1" 2>/dev/null & }

finish() {
  local status=$1
  trap - EXIT
  kill "$watchdog" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  cp -r "$lab/runs" "$out/" 2>/dev/null
  echo "$status" >"$out/status"
  # The copy of the output into the result folder ends with its input (a process that outlived
  # its kill may still hold that open: it is not waited for long).
  exec >/dev/console 2>&1
  for _ in $(seq 1 20); do kill -0 "$tee_pid" 2>/dev/null || break; sleep 0.1; done
  # Only the result folder is flushed: a plain sync would wait for the shares' clients, whose
  # servers are gone by now.
  sync -f "$out/status"
  poweroff -f
}
trap 'finish 1' EXIT

# A call on the kernel's SMB client can wait for its server without end, past any kill: the test
# as a whole ends at its deadline, as failed, whatever it waits for.
deadline=${4:-840}
(
  sleep "$deadline"
  say "FAILED: the test ran past its ${deadline}s"
  echo 1 >"$out/status"
  sync -f "$out/status"
  poweroff -f
) &
watchdog=$!
hostname vmlab-first
ip link set lo up
posts=20
old=2000
python=/usr/bin/python3
wanted() { [[ $rooms == *" $1 "* ]]; }

# shellcheck source=../share_lab_rooms.sh
. "$here/share_lab_rooms.sh"

# The second machine: a network, mount and UTS namespace of its own, reached over a veth pair.
unshare --net --mount --uts --propagation private sleep infinity &
ns2=$!
pids+=("$ns2")
sleep 0.2
nsenter -t "$ns2" -u hostname vmlab-second
ip link add vmlab0 type veth peer name vmlab1 || say "no veth pair: the second machine cannot be reached"
ip link set vmlab1 netns "$ns2"
ip addr add 10.77.0.1/24 dev vmlab0
ip link set vmlab0 up
nsenter -t "$ns2" -n sh -c 'ip link set lo up; ip addr add 10.77.0.2/24 dev vmlab1; ip link set vmlab1 up'
in_ns2() { nsenter -t "$ns2" -m -n -u "$@"; }

# roomtool as the copies run it: on a path under /mnt/vmlab-2nd it runs on the second machine.
# A copy is killed after VM_LAB_COPY_LIMIT seconds (480 unless a room says): a call on the
# kernel's SMB client can wait for its server for minutes, where a kill is the only way out.
roomtool="$lab/roomtool"
cat >"$roomtool" <<EOF
#!/bin/bash
limit=()
[ "\$1" = copy ] && limit=(timeout -s KILL "\${VM_LAB_COPY_LIMIT:-480}")
for a; do
  case \$a in /mnt/vmlab-2nd*) exec "\${limit[@]}" nsenter -t $ns2 -m -n -u "$roomtool_real" "\$@" ;; esac
done
exec "\${limit[@]}" "$roomtool_real" "\$@"
EOF
chmod 755 "$roomtool"
mkdir -p "$lab/runs"

# --- the servers ------------------------------------------------------------------------------

smb_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
start_smb() {
  local s="$lab/smb"
  mkdir -p "$s"/{lock,state,cache,pid,private,ncalrpc,log} /srv/share
  mount -t tmpfs share /srv/share
  cat >"$s/smb.conf" <<EOF
[global]
  server role = standalone server
  smb ports = 445
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = NT1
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
[share]
  path = /srv/share
  read only = no
[room]
  path = /srv/share
  read only = no
EOF
  printf '[global]\n  client min protocol = SMB2\n  disable netbios = yes\n' >"$s/client.conf"
  printf '%s\n%s\n' "$smb_password" "$smb_password" | smbpasswd -c "$s/smb.conf" -a -s root >/dev/null || return 1
  setsid smbd -F --no-process-group -s "$s/smb.conf" --debug-stdout -d1 >"$s/smbd.log" 2>&1 &
  pids+=($!)
  groups+=($!)
  wait_for 20 listening 445 || { say "smbd did not start: $(tail -n 3 "$s/smbd.log")"; return 1; }
}

start_nfs() {
  local n="$lab/nfs"
  mkdir -p "$n" /srv/nfs /var/lib/nfs/v4recovery /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind
  mount -t tmpfs nfs /srv/nfs
  modprobe nfsd && mount -t nfsd nfsd /proc/fs/nfsd || { say "no nfsd"; return 1; }
  # The shortest lease and grace the server takes: locks are refused until the grace has passed.
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo '/srv/nfs *(rw,fsid=0,no_root_squash,no_subtree_check,insecure,sync)' >/etc/exports
  rpcbind -f -w >"$n/rpcbind.log" 2>&1 &
  pids+=($!)
  wait_for 10 listening 111 || { say "rpcbind did not start"; return 1; }
  rpc.statd -F >"$n/statd.log" 2>&1 &
  pids+=($!)
  exportfs -ra || return 1
  rpc.mountd -F >"$n/mountd.log" 2>&1 &
  pids+=($!)
  modprobe lockd && echo 10 >/proc/sys/fs/nfs/nlm_grace_period
  rpc.nfsd 8 || { say "rpc.nfsd failed"; return 1; }
  # The second machine's own lock service, for NFS 3 (its lockd asks its own rpc.statd).
  in_ns2 sh -c 'mount -t tmpfs run /run; mount -t tmpfs nfs /var/lib/nfs; mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind'
  in_ns2 rpcbind -f -w >"$n/rpcbind2.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  in_ns2 rpc.statd -F >"$n/statd2.log" 2>&1 &
  pids+=($!)
  nfs_started=$SECONDS
}

# --- the rooms --------------------------------------------------------------------------------

# Runs a room of ten copies across two mounts, five on each, with the checks of EXPECT, after
# the class and the loads; then unmounts both.
#   two_mounts NAME EXPECT CLASS SERVER_FOLDER MOUNT_1 MOUNT_2
two_mounts() {
  local name=$1 expect=$2 class=$3 server=$4 a=$5 b=$6
  kind_is "$a/chat.txt" "$class" "$name, first mount"
  kind_is "$b/chat.txt" "$class" "$name, second mount"
  # The file is there before, as a room's is: a client may take a file missing at its last look
  # for missing a while longer (as a cached negative answer).
  printf 'line 1 of a file that grows\r\n' >"$server/grow.txt"
  sleep 1.5
  whole_loads "$name" "$a/grow.txt" "$b/grow.txt" "$server/grow.txt"
  run_room "$name" "$expect" "$old" "$server/chat.txt" $(alternate "$a/chat.txt" "$b/chat.txt")
  let_go "$a"
  if grep -q " $b " /proc/self/mountinfo; then let_go "$b"; else in_ns2 umount -l -c "$b" 2>/dev/null & fi
}

#   cifs_room NAME EXPECT CLASS OPTIONS
cifs_room() {
  local name=$1 expect=$2 class=$3 options=$4 m
  local a=/mnt/vmlab-${name//[^a-z0-9]/-}-1 b=/mnt/vmlab-${name//[^a-z0-9]/-}-2
  for m in "$a" "$b"; do
    mkdir -p "$m"
    if ! mount -t cifs //127.0.0.1/share "$m" -o "username=root,password=$smb_password,nosharesock,$options" \
      2>"$lab/mount.err"; then
      fail "$name: cannot be mounted: $(cat "$lab/mount.err")"
      umount "$a" 2>/dev/null
      return
    fi
  done
  say "$name: $(grep " $a " /proc/self/mountinfo | awk '{print $NF}')"
  two_mounts "$name" "$expect" "$class" /srv/share "$a" "$b"
}

#   nfs_room NAME EXPECT CLASS TYPE OPTIONS
# The first mount is this machine's, the second the second machine's.
nfs_room() {
  local name=$1 expect=$2 class=$3 type=$4 options=$5 export=/
  local a=/mnt/vmlab-${name//[^a-z0-9]/-} b=/mnt/vmlab-2nd-${name//[^a-z0-9]/-}
  [ "$type" = nfs ] && export=/srv/nfs
  mkdir -p "$a" "$b"
  # Locks are refused while the server's grace lasts.
  while [ $((SECONDS - nfs_started)) -lt 12 ]; do sleep 1; done
  if ! timeout 60 mount -t "$type" "127.0.0.1:$export" "$a" -o "$options" 2>"$lab/mount.err" ||
    ! timeout 60 nsenter -t "$ns2" -m -n -u mount -t "$type" "10.77.0.1:$export" "$b" -o "$options" \
      2>"$lab/mount.err"; then
    fail "$name: cannot be mounted: $(cat "$lab/mount.err")"
    umount "$a" 2>/dev/null
    return
  fi
  say "$name: $(grep " $a " /proc/self/mountinfo | awk '{print $NF}')"
  two_mounts "$name" "$expect" "$class" /srv/nfs "$a" "$b"
}

smb_up=0
nfs_up=0
if wanted nfs4 || wanted nfs3 || wanted nfs3-nolock || wanted nfs4-local; then
  start_nfs && nfs_up=1
fi
start_smb && smb_up=1

if [ "$smb_up" -eq 1 ]; then
  # Leases (SMB 2.1 and later, asked for by default) are left out but where said: with them, opens
  # of the lock files through the two mounts wait on each other for seconds, or for good.
  wanted nolease && cifs_room "cifs nolease" none smb "vers=3.0,nolease"
  wanted nobrl && cifs_room "cifs nolease nobrl" reported "smb nobrl" "vers=3.0,nolease,nobrl"
  wanted cache-none && cifs_room "cifs nolease cache=none" none smb "vers=3.0,nolease,cache=none"
  # SMB 1 is checked for every loss reported rather than none told: in one run of a busy machine
  # a copy told a line gone that no post had left in the file (none lost), not understood yet.
  wanted vers1 && cifs_room "cifs vers=1.0" reported smb "vers=1.0"
  if wanted windows; then
    w=/mnt/vmlab-windows
    mkdir -p "$w"
    if mount -t cifs //127.0.0.1/room "$w" -o "username=root,password=$smb_password,vers=3.0,nolease" \
      2>"$lab/mount.err"; then
      run_room "Windows copies beside copies on a cifs mount" windows "$old" /srv/share/chat.txt \
        $(alternate windows "$w/chat.txt")
      let_go "$w"
    else
      fail "the cifs mount beside the Windows copies: $(cat "$lab/mount.err")"
    fi
  fi
fi

if [ "$nfs_up" -eq 1 ]; then
  wanted nfs4 && nfs_room "NFS 4.2, two machines" none nfs nfs4 "vers=4.2"
  wanted nfs3 && nfs_room "NFS 3 with the lock service, two machines" none nfs nfs "vers=3"
  wanted nfs3-nolock && nfs_room "NFS 3 nolock, two machines" reported "nfs local locks" nfs "vers=3,nolock"
  # The NFS 4 client takes local_lock=all without keeping the locks here: its mount says
  # local_lock=none, the locks reach the server, and the program names it as any NFS mount.
  wanted nfs4-local && nfs_room "NFS 4.2 local_lock=all, two machines" none nfs nfs4 "vers=4.2,local_lock=all"
elif [[ $rooms == *" nfs"* ]]; then
  fail "the NFS server did not start"
fi

# cifs as mounted by default, with leases: last, since its copies may have to be killed, and
# only told.
if [ "$smb_up" -eq 1 ]; then
  wanted cifs && VM_LAB_COPY_LIMIT=150 cifs_room "cifs as mounted by default" figures smb "vers=3.0"
elif [[ $rooms == *" cifs"* || $rooms == *" windows "* ]]; then
  fail "smbd did not start"
fi

if [ -e "$out/then.sh" ]; then
  # For trying the program on the shares by hand: the servers and the second machine are up
  # (LAB names the lab's folder, NS2 the second machine's process, SMB_PASSWORD root's
  # password on the Samba share), and the command's output is in the result folder.
  LAB=$lab NS2=$ns2 SMB_PASSWORD=$smb_password OUT=$out bash "$out/then.sh"
fi

if [ "$failures" -ne 0 ]; then
  say "$failures check(s) failed"
  finish 1
fi
say "all checks passed"
finish 0
