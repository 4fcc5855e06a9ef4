#!/usr/bin/env bash
# The VM share lab: rooms on the kernel's own SMB and NFS clients, in a virtual machine.
#
#   bash tests/vm_lab/vm_lab.sh ROOMTOOL
#
# This machine's kernel may have neither the cifs nor the nfs module, so the lab boots Debian's
# own kernel (the package linux-image-amd64 depends on, fetched with apt-get download and
# unpacked into build/vm_lab/, kept there for the next run) in qemu, without KVM. The guest runs
# this machine's own system: the root folder shared read-only over 9p, with an overlay on a
# tmpfs on top so that the guest can write to it, switched into from a small initramfs
# (busybox-static and the virtio, 9p, netfs, fscache and overlay modules). Inside, guest.sh
# starts smbd and nfsd on the guest's own loopback, mounts the shares and runs the rooms with
# ROOMTOOL (reached through the shared root). Its output is shown as it comes over the serial
# console and written, with its exit status, into a folder shared writable over 9p.
#
# The lab fails when a check inside fails, when the guest does not say how it ended, or when it
# runs past VM_LAB_TIMEOUT seconds (default 2100; a whole run takes about 1,000 here). It is
# skipped, with a message saying why, only where the virtual machine cannot be made or booted
# here (no qemu, no kernel package to fetch, a guest that never starts its test).
#
# VM_LAB_ROOMS picks the guest's runs and VM_LAB_INTERVAL_MS the time between a copy's posts
# (see guest.sh); VM_LAB_KEEP=FOLDER keeps the guest's outputs there. VM_LAB_THEN is a command
# run inside the guest at the end, with the servers up (see guest.sh), to try the program there.
set -uo pipefail

[ $# -eq 1 ] || { echo "usage: $0 ROOMTOOL" >&2; exit 2; }
roomtool=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
top=$(realpath "$here/../..")
# Through any symbolic link: the guest binds the modules from there before it can follow one.
cache=$(mkdir -p "$top/build/vm_lab" && realpath "$top/build/vm_lab")
limit=${VM_LAB_TIMEOUT:-2100}

say() { echo "vm lab: $*"; }
skip() {
  say "skipped: $*"
  exit 0
}

for tool in qemu-system-x86_64 dpkg-deb depmod modprobe apt-get; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (qemu-system-x86, kmod, apt)"
done
busybox=/bin/busybox
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || skip "no static busybox at $busybox (busybox-static)"
[ -x "$roomtool" ] || { say "FAILED: $roomtool is no program"; exit 1; }

work=$(mktemp -d -t vm-lab.XXXXXX)
qemu_pid=""
cleanup() {
  trap '' TERM INT HUP PIPE
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null
    sleep 0.5
    kill -9 "$qemu_pid" 2>/dev/null
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# --- the kernel -------------------------------------------------------------------------------

mkdir -p "$cache"
version=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: linux-image-\([0-9].*-amd64\)$/\1/p' | head -n 1)
if [ -z "$version" ]; then
  # No package lists: a kernel fetched before is used.
  version=$(ls "$cache" 2>/dev/null | sed -n 's/^kernel-\(.*\)$/\1/p' | sort -V | tail -n 1)
  [ -n "$version" ] || skip "apt knows no linux-image-amd64 and no kernel was fetched before (apt-get update?)"
fi
kernel="$cache/kernel-$version"
if [ ! -e "$kernel/done" ]; then
  say "fetching and unpacking linux-image-$version"
  rm -rf "$kernel" "$cache/deb"
  mkdir -p "$cache/deb"
  # apt's own user must be able to write where it downloads to.
  chmod 777 "$cache/deb" 2>/dev/null
  (cd "$cache/deb" && apt-get download -q "linux-image-$version" >"$work/download.log" 2>&1) ||
    skip "the kernel package could not be fetched: $(tail -n 2 "$work/download.log" | tr '\n' ' ')"
  dpkg-deb -x "$cache"/deb/linux-image-"$version"_*.deb "$kernel" || skip "the kernel package could not be unpacked"
  rm -rf "$cache/deb"
  depmod -b "$kernel" "$version" || skip "depmod could not index the kernel's modules"
  touch "$kernel/done"
fi
vmlinuz="$kernel/boot/vmlinuz-$version"
modules="$kernel/lib/modules/$version"
[ -r "$vmlinuz" ] || skip "no kernel image in $kernel"

# --- the initramfs ----------------------------------------------------------------------------

# The modules the initramfs loads, each after those it needs, each once.
root_modules="virtio_pci 9pnet_virtio 9p overlay"
order=$(for m in $root_modules; do modprobe -d "$kernel" -S "$version" --show-depends "$m"; done |
  awk '$1 == "insmod" && !seen[$2]++ {print $2}')
[ -n "$order" ] || skip "the kernel's modules for 9p and overlay were not found"

init="$work/initramfs"
mkdir -p "$init"/{bin,dev,proc,sys,lower,t,newroot,modules}
cp "$busybox" "$init/bin/busybox"
: >"$init/modules/order"
for m in $order; do
  cp "$m" "$init/modules/"
  basename "$m" >>"$init/modules/order"
done
# The guest runs a copy of its script: bash reads a script as it goes, and an edit of the tree
# meanwhile would change it under the guest.
cp "$here/guest.sh" "$work/guest.sh"
cat >"$init/lab.conf" <<EOF
version='$version'
modules='$modules'
guest='$work/guest.sh'
tests='$top/tests'
roomtool='$roomtool'
rooms='${VM_LAB_ROOMS:-}'
interval='${VM_LAB_INTERVAL_MS:-}'
deadline='$((limit - 60))'
EOF
cat >"$init/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
. /lab.conf
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "vm lab init: $m did not load"; done
# This machine's root, read-only, with a tmpfs on top: the guest's system, which it may change.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /lower ||
  { echo "vm lab init: the shared root cannot be mounted"; poweroff -f; }
mount -t tmpfs -o mode=755 upper /t
mkdir -p /t/upper /t/work
mount -t overlay -o lowerdir=/lower,upperdir=/t/upper,workdir=/t/work overlay /newroot ||
  { echo "vm lab init: the overlay cannot be made"; poweroff -f; }
# The kernel's module helper runs modprobe in the root the guest switches into: there the
# fetched kernel's modules are where modprobe looks for them.
mkdir -p "/newroot/lib/modules/$version"
mount --bind "/newroot$modules" "/newroot/lib/modules/$version"
for d in proc sys dev; do mount --move "/$d" "/newroot/$d"; done
exec switch_root /newroot /bin/bash "$guest" "$roomtool" "$rooms" "$interval" "$deadline" "$tests"
EOF
chmod 755 "$init/init"
(cd "$init" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initramfs.gz" ||
  skip "the initramfs could not be made"

# --- the guest --------------------------------------------------------------------------------

out="$work/out"
mkdir -p "$out"
chmod 777 "$out"
[ -n "${VM_LAB_THEN:-}" ] && printf '%s\n' "$VM_LAB_THEN" >"$out/then.sh"
say "booting linux $version in qemu (no KVM), at most ${limit}s"
started=$SECONDS
qemu-system-x86_64 -machine q35 -cpu max -m 2048 -smp 2 -nographic -nodefaults -serial stdio -no-reboot -net none \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=vmlab_out,security_model=none,multidevs=remap \
  </dev/null >"$work/console.log" 2>&1 &
qemu_pid=$!
# The console as it comes; the guest writes its lines there too.
tail -n +1 -f --pid="$qemu_pid" "$work/console.log" 2>/dev/null | sed -u 's/\r//g; /^\[ *[0-9.]*\]/d' &
tail_pid=$!
end=$((SECONDS + limit))
# A guest that has not started its test two minutes after power-on (about 5 s is usual) will not.
boot_end=$((SECONDS + 120))
# A guest that has told how its test ended and does not power off within a minute (a call on a
# share client that never returns) is stopped: the status it told stands.
off_end=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ ! -e "$out/started" ] && [ $SECONDS -ge $boot_end ]; then
    kill "$qemu_pid" 2>/dev/null
    break
  fi
  if [ -e "$out/status" ]; then
    [ -n "$off_end" ] || off_end=$((SECONDS + 60))
    if [ $SECONDS -ge $off_end ]; then
      say "the guest did not power off a minute after its test ended: stopped"
      kill "$qemu_pid" 2>/dev/null
      break
    fi
  fi
  if [ $SECONDS -ge $end ]; then
    say "FAILED: the guest ran past ${limit}s and was stopped"
    kill "$qemu_pid" 2>/dev/null
    break
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null
qemu_pid=""
wait "$tail_pid" 2>/dev/null
[ -n "${VM_LAB_KEEP:-}" ] && mkdir -p "$VM_LAB_KEEP" && cp -r "$out/." "$VM_LAB_KEEP/" && cp "$work/console.log" "$VM_LAB_KEEP/"

if [ ! -e "$out/started" ]; then
  say "skipped: the guest did not boot into its test ($((SECONDS - started))s); its console ended with:"
  tr -d '\r' <"$work/console.log" | tail -n 15 | sed 's/^/vm lab:   /'
  exit 0
fi
if [ ! -e "$out/status" ]; then
  say "FAILED: the guest ended without telling how its test ended ($((SECONDS - started))s)"
  exit 1
fi
status=$(cat "$out/status")
say "the guest's test ended with status $status ($((SECONDS - started))s)"
[ "$status" = 0 ]
