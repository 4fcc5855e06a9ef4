#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, if any are missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-private-dev libgl-dev
  clang libclang-rt-14-dev
  fonts-ipafont-gothic
  desktop-file-utils libglib2.0-bin
  python3
  dpkg-dev file lintian appstream man-db groff-base xvfb x11-utils util-linux
  btrfs-progs mount
  dbus at-spi2-core python3-pyatspi
  # the desktop: X client headers for the urgency test, a notification daemon to try it with
  libxcb1-dev dunst libnotify-bin
  # the input method test (tests/input_method/run.sh): fcitx5 with anthy and its Qt 6
  # frontend, and xdotool to click and type at the program
  fcitx5 fcitx5-anthy fcitx5-frontend-qt6 xdotool
  # Orca under the program (tests/screen_reader/orca.sh), speaking through speech-dispatcher,
  # the program as a Wayland client of a headless weston (tests/wayland/run.sh), and DejaVu,
  # the fonts without Japanese that the package check starts the program with
  orca speech-dispatcher weston qt6-wayland fonts-dejavu-core
  # the share lab (tests/share_lab.sh): SSH and Samba servers, their FUSE clients, GNOME's
  # share client on a private session bus, Samba's Python client for the Windows copies
  openssh-server openssh-client sshfs samba samba-common-bin smbnetfs python3-samba
  gvfs-daemons gvfs-fuse gvfs-backends dbus-daemon fuse3 iproute2 diffutils
  # the FUSE file system of the saves' tests (tests/afresh_fs): libfuse3's headers
  libfuse3-dev
  # the VM share lab (tests/vm_lab/vm_lab.sh): qemu, a static busybox for its initramfs, kmod to
  # index the fetched kernel's modules, and the kernel's SMB client tools, an NFS server with
  # its lock service inside the guest (the guest runs this machine's own system)
  qemu-system-x86 busybox-static kmod cifs-utils nfs-kernel-server rpcbind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
