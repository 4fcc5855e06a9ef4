#!/usr/bin/env bash
# The real program as a Wayland client: a headless weston (pixman renderer) on a socket of its
# own, the program started with QT_QPA_PLATFORM=wayland and no X display to fall back to, on a
# private session bus with the accessibility bus and a notification server that writes down
# what it is sent (notification_log.py).
#
#   bash tests/wayland/run.sh VELODI2 ROOMTOOL APP_ID
#
# Checks that the window maps as an xdg toplevel with the app id APP_ID (the desktop entry's
# name, as weston's scene graph shows it), that a line another copy posts appears in the
# transcript (read over the accessibility bus), that its notification goes out as under X11
# (summary naming the room, the line as its body, the desktop entry), that nothing is printed
# at the start, and that the end of the session ends the program cleanly.
#
# Exits 0 when all held, 77 (skipped) where weston or Qt's Wayland platform cannot start here,
# 1 otherwise. WAYLAND_TEST_KEEP=FOLDER keeps the logs there.
set -euo pipefail
program=$(realpath "$1")
roomtool=$(realpath "$2")
app_id=$3
here=$(cd "$(dirname "$0")" && pwd)

launcher=/usr/libexec/at-spi-bus-launcher
for tool in dbus-run-session dbus-send "$launcher" /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "wayland test: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi, gi' || { echo "wayland test: pyatspi is missing (python3-pyatspi)"; exit 1; }
for tool in weston weston-debug; do
  command -v "$tool" >/dev/null || { echo "wayland test: skipped, $tool is not installed (scripts/deps.sh installs weston)"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  if [ -n "${WAYLAND_TEST_KEEP:-}" ]; then mkdir -p "$WAYLAND_TEST_KEEP" && cp -r "$work"/. "$WAYLAND_TEST_KEEP"/; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/program" "$work/room" "$work/run"
chmod 700 "$work/run"
cp "$program" "$work/program/velodi2"
printf 'taro >はじめの行\r\n--Velodi2 ChatSystem--\r\n' >"$work/room/chat.txt"
printf '0\r\n' >"$work/room/log.txt"
printf '%s\r\n%s\r\n%s\r\n' "$work/room/chat.txt" hana "$work/room/log.txt" >"$work/program/set.dat"

export WORK="$work" ROOMTOOL="$roomtool" LAUNCHER="$launcher" HERE="$here" APP_ID="$app_id"
# Everything below runs in its own session bus, which goes away with it.
dbus-run-session -- bash -c '
  set -euo pipefail
  pids=()
  stop() { for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done; wait 2>/dev/null || true; }
  trap stop EXIT
  unset DISPLAY
  export XDG_RUNTIME_DIR="$WORK/run"
  socket="velodi2-test-$$"

  "$LAUNCHER" --launch-immediately >"$WORK/bus.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$HERE/notification_log.py" "$WORK/notifications.jsonl" >"$WORK/notification_log.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$WORK/notifications.jsonl.ready" ] && break; sleep 0.1; done
  [ -e "$WORK/notifications.jsonl.ready" ] || { echo "wayland test: the notification server did not start"; cat "$WORK/notification_log.out"; exit 1; }

  # --debug lets weston-debug read the scene graph.
  weston --backend=headless-backend.so --use-pixman --socket="$socket" --idle-time=0 --debug \
    --log="$WORK/weston.log" >/dev/null 2>&1 &
  weston_pid=$!
  pids+=($weston_pid)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/$socket" ] && break; kill -0 "$weston_pid" 2>/dev/null || break; sleep 0.1; done
  if ! [ -S "$XDG_RUNTIME_DIR/$socket" ]; then
    echo "wayland test: skipped, weston did not start here:"; tail -n 20 "$WORK/weston.log"; exit 77
  fi
  export WAYLAND_DISPLAY="$socket"

  # In the sanitizer build, what libwayland-client keeps to the end is not counted as our leak.
  LSAN_OPTIONS="suppressions=$HERE/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$WORK/program/velodi2" >"$WORK/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  status=0

  # The window, as weston lists it: "top-level window TITLE of APP_ID".
  toplevel=""
  for _ in $(seq 100); do
    toplevel=$(timeout 5 weston-debug scene-graph 2>/dev/null | grep -F "top-level window '"'"'VelodiVer2 For AllUser'"'"'" || true)
    [ -n "$toplevel" ] && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$toplevel" ]; then
    if grep -q "Could not load the Qt platform plugin \"wayland\"" "$WORK/program.log"; then
      echo "wayland test: skipped, Qt has no Wayland platform here (qt6-wayland):"; cat "$WORK/program.log"; exit 77
    fi
    echo "FAIL: the window never mapped under weston"; cat "$WORK/program.log"; exit 1
  fi
  if grep -qF " of $APP_ID," <<<"$toplevel"; then
    echo "ok:   the window maps with the app id $APP_ID"
  else
    echo "FAIL: the window is not of the app id $APP_ID: $toplevel"; status=1
  fi

  # Another copy posts; the line reaches the transcript and, the window not being active (no
  # seat gives it the keyboard), the desktop.
  "$ROOMTOOL" post "$WORK/room/chat.txt" jiro "こんばんは、ウェイランド" >/dev/null
  if /usr/bin/python3 "$HERE/read_transcript.py" "jiro >こんばんは、ウェイランド" 20; then
    echo "ok:   a post by another copy appears in the transcript"
  else
    echo "FAIL: the post did not appear in the transcript"; status=1
  fi
  notified=""
  for _ in $(seq 100); do
    notified=$(grep -F "jiro >こんばんは、ウェイランド" "$WORK/notifications.jsonl" 2>/dev/null | tail -n 1 || true)
    [ -n "$notified" ] && break
    sleep 0.1
  done
  room="$(basename "$WORK/room")/chat.txt"
  if [ -z "$notified" ]; then
    echo "FAIL: no notification of the post was sent"; cat "$WORK/notifications.jsonl" 2>/dev/null; status=1
  elif ! grep -qF "\"summary\": \"Velodi2 — $room\"" <<<"$notified" || ! grep -qF "\"desktop_entry\": \"$APP_ID\"" <<<"$notified"; then
    echo "FAIL: the notification is not as under X11: $notified"; status=1
  else
    echo "ok:   the notification goes out: $notified"
  fi

  # The end of the session ends it, after its leave.
  kill -TERM "$program_pid"
  ended=0
  for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || { ended=1; break; }; sleep 0.1; done
  if [ "$ended" -ne 1 ]; then
    echo "FAIL: the program did not end at the end of the session"; status=1
  elif ! wait "$program_pid"; then
    echo "FAIL: the program ended with an error"; status=1
  elif [ "$(tr -d "\r" <"$WORK/room/log.txt")" = 0 ] && [ "$(tr -d "\r" <"$WORK/room/chat.txt")" = "--Velodi2 ChatSystem--" ]; then
    echo "ok:   the end of the session ends the program after its leave (the last one out, it reset the room)"
  else
    echo "FAIL: the program ended without leaving the room"; status=1
  fi
  if [ -s "$WORK/program.log" ]; then
    echo "FAIL: the program printed at its start under Wayland:"; cat "$WORK/program.log"; status=1
  else
    echo "ok:   nothing printed"
  fi
  exit "$status"
'
