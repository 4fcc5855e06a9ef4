#!/usr/bin/env bash
# The real program as a screen reader meets it: a private D-Bus session with the accessibility
# bus, the program on a virtual X display with Qt's accessibility on, and read_aloud.py walking
# its tree over the bus (as Orca does) while roomtool posts into the room as another copy.
#
#   bash tests/screen_reader/run.sh VELODI2 ROOMTOOL
#
# Exits 0 when everything was read as expected, 77 (skipped) when the accessibility bus cannot
# be started here, 1 otherwise.
set -euo pipefail
program=$(realpath "$1")
roomtool=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)

launcher=/usr/libexec/at-spi-bus-launcher
for tool in dbus-run-session dbus-send Xvfb "$launcher" /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "screen reader test: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "screen reader test: pyatspi is missing (python3-pyatspi)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program" "$work/room"
cp "$program" "$work/program/velodi2"
# A room of forty lines, so that the view can be scrolled away from the top, in UTF-8.
{
  for i in $(seq 39 -1 1); do printf 'taro >%s 行目のあいさつです\r\n' "$i"; done
  printf -- '--Velodi2 ChatSystem--\r\n'
} > "$work/room/chat.txt"
printf '0\r\n' > "$work/room/log.txt"
printf '%s\r\n%s\r\n%s\r\n' "$work/room/chat.txt" hana "$work/room/log.txt" > "$work/program/set.dat"

export WORK="$work" ROOMTOOL="$roomtool" LAUNCHER="$launcher" HERE="$here"
# Everything below runs in its own session bus, which goes away with it.
dbus-run-session -- bash -c '
  set -euo pipefail
  pids=()
  stop() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
  trap stop EXIT

  "$LAUNCHER" --launch-immediately >"$WORK/bus.log" 2>&1 &
  pids+=($!)
  address=""
  for _ in $(seq 50); do
    address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
                org.a11y.Bus.GetAddress 2>/dev/null || true)
    [ -n "$address" ] && break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    echo "screen reader test: skipped, the accessibility bus did not start here:"
    cat "$WORK/bus.log"
    exit 77
  fi

  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  [ -s "$WORK/display" ] || { echo "screen reader test: Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$WORK/display")"

  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$WORK/program/velodi2" >"$WORK/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)

  status=0
  timeout 60 /usr/bin/python3 "$HERE/read_aloud.py" "$WORK/room/chat.txt" "$ROOMTOOL" || status=$?
  if [ "$status" -eq 0 ]; then
    # The reader chose Exit: the program leaves the room and ends by itself.
    for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$program_pid" 2>/dev/null; then
      echo "screen reader test: the program did not end after Exit"; status=1
    elif ! wait "$program_pid"; then
      echo "screen reader test: the program ended with an error"; status=1
    fi
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- program output"; cat "$WORK/program.log"
  fi
  exit "$status"
'
