#!/usr/bin/env bash
# What a post costs where its save keeps a journal: bytes written and time per post, on a real
# btrfs (made in an image file and mounted through a loop device) and, for comparison, on the
# temporary folder's own file system. Needs root for the mount.
#
#   bash bench/save_cost.sh PATH/TO/roomtool [SIZES_MIB...]
#
# For each chat file size (1, 10 and 100 MiB unless told) it posts five lines with `roomtool post`
# and reports the median time of a post and the bytes that its write calls wrote, as strace
# counts them. SAVE_COST_FOLDERS, space-separated folders (a share's mount: the share lab's
# SHARE_LAB_THEN can run this with LAB's mounts), are measured too. A report, not a test: it
# exits 0 whatever the figures are.
set -euo pipefail

roomtool=$(realpath "$1")
shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1 10 100)
work=$(mktemp -d)
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A chat file of about $1 MiB at $2: lines of chat, the banner last.
make_room() {
  python3 - "$1" "$2" <<'PY'
import sys
size = int(sys.argv[1]) << 20
with open(sys.argv[2], "wb") as f:
    written, i = 0, 0
    while written < size:
        line = f"user{i % 7} >message {i} about the plan for the week\r\n".encode()
        f.write(line)
        written += len(line)
        i += 1
    f.write("--Velodi2 ChatSystem--\r\n".encode())
PY
}

# Posts five lines into the room at $1; prints the median seconds and the bytes written per post.
measure() {
  local chat=$1 times=() bytes=0
  for i in 1 2 3 4 5; do
    local start end
    start=$(date +%s.%N)
    strace -f -qq -e trace=write,pwrite64,pwritev,pwritev2 -e signal=none -o "$work/trace" \
      "$roomtool" post "$chat" taro "line $i" >/dev/null
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
    bytes=$((bytes + $(awk -F'= ' '/= [0-9]+$/ { sum += $NF } END { print sum + 0 }' "$work/trace")))
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  echo "$median $((bytes / 5))"
}

report() {
  local where=$1 folder=$2
  for mib in "${sizes[@]}"; do
    make_room "$mib" "$folder/chat.txt"
    sync
    read -r seconds bytes < <(measure "$folder/chat.txt")
    printf '%-24s %5s MiB  post %8.3f s  written %12s bytes  (%.2f x the file)\n' "$where" "$mib" "$seconds" \
      "$bytes" "$(echo "$bytes / ($mib * 1048576)" | bc -l)"
    rm -f "$folder/chat.txt"
  done
}

report "$(stat -f -c %T "$work")" "$work"

for folder in ${SAVE_COST_FOLDERS:-}; do
  report "$(stat -f -c %T "$folder") $(basename "$folder")" "$folder"
done

if [ "$(id -u)" -eq 0 ] && command -v mkfs.btrfs >/dev/null; then
  truncate -s 1G "$work/btrfs.img"
  mkfs.btrfs -q "$work/btrfs.img"
  mkdir "$work/btrfs"
  mount -o loop "$work/btrfs.img" "$work/btrfs"
  mounted="$work/btrfs"
  report btrfs "$work/btrfs"
else
  echo "btrfs: skipped (needs root and mkfs.btrfs)"
fi
