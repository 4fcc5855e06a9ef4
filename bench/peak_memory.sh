#!/usr/bin/env bash
# Peak memory of the chat program showing a large chat file: lays out a program folder whose
# room holds a chat file of the given size (MiB, default 100), starts the program on Qt's
# offscreen platform, lets another copy post three lines while it runs, and prints the
# program's peak resident size (VmHWM) beside the file's size.
# FORM is how the chat file's lines end: crlf (the program's own form, the default), lf (the
# same chat lines ending in a lone LF) or lone-lf (nothing but LF bytes: empty lines).
#
#   bash bench/peak_memory.sh [MIB [FORM]]     (after a dev build: cmake --build --preset dev)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-100}
form=${2:-crlf}
case "$form" in crlf|lf|lone-lf) ;; *) echo "FORM is crlf, lf or lone-lf" >&2; exit 2 ;; esac
program=build/dev/app/velodi2
roomtool=build/dev/tools/roomtool
[ -x "$program" ] && [ -x "$roomtool" ] || { echo "build the dev preset first" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/room"
python3 - "$dir/room/chat.txt" "$mib" "$form" <<'PY'
import random, sys
path, mib, form = sys.argv[1], int(sys.argv[2]), sys.argv[3]
random.seed(7)
if form == "lone-lf":
    with open(path, "wb") as out:
        for _ in range(mib):
            out.write(b"\n" * (1024 * 1024))
    sys.exit(0)
end = b"\r\n" if form == "crlf" else b"\n"
handles = ["taro", "hana", "jiro", "yuki", "ken", "mari", "sato", "aoi"]
texts = ["今日の会議は3時からです", "了解しました、資料を共有フォルダに置きます", "lunch at noon?",
         "the build is green again", "明日の打ち合わせは延期になりました", "ok",
         "see the shared folder for the minutes of the last meeting", "お疲れさまでした"]
limit, size = mib * 1024 * 1024, 0
with open(path, "wb") as out:
    while size < limit:
        line = (random.choice(handles) + " >" + random.choice(texts)).encode() + end
        out.write(line)
        size += len(line)
PY
file_kb=$(( $(stat -c %s "$dir/room/chat.txt") / 1024 ))  # as shown first, before the posts
printf '1\r\n' > "$dir/room/log.txt"
cp "$program" "$dir/velodi2"
printf '%s\r\n%s\r\n%s\r\n' "$dir/room/chat.txt" measure "$dir/room/log.txt" > "$dir/set.dat"

QT_QPA_PLATFORM=offscreen "$dir/velodi2" >/dev/null 2>&1 &
pid=$!
sleep 5
for i in 1 2 3; do
  "$roomtool" post "$dir/room/chat.txt" other "line $i"
  sleep 2
done
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
echo "chat file ${file_kb} KiB ($form), peak resident ${peak_kb} KiB, target $(( 4 * file_kb + 102400 )) KiB"
