#!/usr/bin/env bash
# What a screen reader costs the real program: its window's longest stall, by _NET_WM_PING round
# trips (net_wm_ping), while a reader asks over the accessibility bus what Orca asks when the
# transcript takes the focus (the character count, the caret, the line at the caret), and the
# program's peak memory after another copy's posts.
#
#   bash bench/reader_stall.sh [MIB [READER [POSTS [BUILD]]]]
#
# MIB is the chat file's size (100 unless told), READER "yes" (the default) or "no" (the same run
# with no accessibility bus and no questions, for the peak memory without a reader), POSTS the
# posts another copy makes afterwards, two seconds apart (3 unless told), BUILD the build folder
# (build/dev unless told). Everything runs in a private D-Bus session with its own accessibility
# bus and a virtual X display, from a program folder of its own; the last line printed is JSON.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mib=${1:-100}
reader=${2:-yes}
posts=${3:-3}
build=$(realpath "${4:-$here/../build/dev}")
case "$reader" in yes|no) ;; *) echo "READER is yes or no" >&2; exit 2 ;; esac
for tool in "$build/app/velodi2" "$build/tools/roomtool" "$build/bench/net_wm_ping"; do
  [ -x "$tool" ] || { echo "build $tool first" >&2; exit 2; }
done
launcher=/usr/libexec/at-spi-bus-launcher
for tool in dbus-run-session dbus-send Xvfb "$launcher"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program" "$work/room"
# Chat lines of mixed Japanese and ASCII, newest first: a MiB of them written again and again,
# the room banner last.
python3 - "$work/room/chat.txt" "$mib" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
random.seed(7)
handles = ["taro", "hana", "jiro", "yuki", "ken", "mari", "sato", "aoi"]
texts = ["今日の会議は3時からです", "了解しました、資料を共有フォルダに置きます", "lunch at noon?",
         "the build is green again", "明日の打ち合わせは延期になりました", "ok",
         "see the shared folder for the minutes of the last meeting", "お疲れさまでした"]
block = bytearray()
while len(block) < 1024 * 1024:
    block += (random.choice(handles) + " >" + random.choice(texts)).encode() + b"\r\n"
with open(path, "wb") as out:
    for _ in range(mib):
        out.write(block)
    out.write("--Velodi2 ChatSystem--\r\n".encode())
PY
printf '1\r\n' > "$work/room/log.txt"
cp "$build/app/velodi2" "$work/program/velodi2"
printf '%s\r\n%s\r\n%s\r\n' "$work/room/chat.txt" measure "$work/room/log.txt" > "$work/program/set.dat"

export WORK="$work" LAUNCHER="$launcher" HERE="$here" BUILD="$build" READER="$reader" POSTS="$posts"
dbus-run-session -- bash -c '
  set -euo pipefail
  pids=()
  stop() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
  trap stop EXIT
  # Without a reader there is no accessibility bus either: Qt would join one that it finds.
  if [ "$READER" = yes ]; then
    "$LAUNCHER" --launch-immediately >"$WORK/bus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do
      dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
        >/dev/null 2>&1 && break
      sleep 0.1
    done
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  fi
  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$WORK/display")"
  QT_QPA_PLATFORM=xcb "$WORK/program/velodi2" >"$WORK/program.log" 2>&1 &
  program=$!
  pids+=($program)
  /usr/bin/python3 "$HERE/reader_questions.py" "$program" "$WORK/room/chat.txt" "$BUILD/tools/roomtool" \
    "$BUILD/bench/net_wm_ping" "$READER" "$POSTS"
'
