#!/usr/bin/env bash
# The real program under a real input method: fcitx5 with its Japanese engine anthy, reached
# through fcitx5's Qt frontend, on a virtual X display and a private session bus. "sushi"
# typed at the transcript must compose in the input line exactly as typed there: "すし", not
# "sうし" with the composition of the first key cut short as the focus moves, nor out of order
# when the keys come all at once. With the input method switched off the same keys still type
# "sushi".
#
#   bash tests/input_method/run.sh VELODI2 QT_PLUGINS
#
# QT_PLUGINS is Qt's plugin folder, where the frontend is looked for. Exits 0 when every line
# came out as expected, 77 (skipped) when fcitx5, anthy or the frontend is not installed, 1
# otherwise.
set -euo pipefail
program=$(realpath "$1")
plugins=$2

skip() { echo "input method test: skipped, $1 (scripts/deps.sh installs it)"; exit 77; }
for tool in fcitx5 fcitx5-remote; do
  command -v "$tool" >/dev/null || skip "$tool is missing (fcitx5)"
done
fcitx_prefix=$(dirname "$(dirname "$(command -v fcitx5)")")
[ -e "$fcitx_prefix/share/fcitx5/addon/anthy.conf" ] || skip "fcitx5's anthy engine is missing (fcitx5-anthy)"
[ -e "$plugins/platforminputcontexts/libfcitx5platforminputcontextplugin.so" ] ||
  skip "fcitx5's Qt 6 frontend is missing (fcitx5-frontend-qt6)"
for tool in dbus-run-session dbus-send Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "input method test: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program" "$work/room" "$work/config/fcitx5"
cp "$program" "$work/program/velodi2"
printf -- '--Velodi2 ChatSystem--\r\n' > "$work/room/chat.txt"
printf '0\r\n' > "$work/room/log.txt"
printf '%s\r\n%s\r\n%s\r\n' "$work/room/chat.txt" hana "$work/room/log.txt" > "$work/program/set.dat"
# One group of two input methods, the plain keyboard and anthy: switching the input method on
# (fcitx5-remote -o) turns anthy on.
cat > "$work/config/fcitx5/profile" <<'EOF'
[Groups/0]
Name=Default
Default Layout=us
DefaultIM=anthy

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=anthy
Layout=

[GroupOrder]
0=Default
EOF

export WORK="$work"
# Everything below runs in its own session bus, which goes away with it. fcitx5, its engine's
# dictionary and the program keep what they save under the test's own folder.
dbus-run-session -- bash -c '
  set -euo pipefail
  export HOME="$WORK" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache"
  pids=()
  # The program may be held stopped (type_keys) when a check fails. Each is waited for, so that
  # none is still writing into the test folder when it is removed.
  stop() {
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    wait || true
  }
  trap stop EXIT
  fail() {
    echo "input method test: $1"
    echo "--- program output"; cat "$WORK/program.log"
    echo "--- fcitx5 output"; tail -n 40 "$WORK/fcitx5.log"
    exit 1
  }
  # Waits up to ten seconds for a command to succeed.
  wait_for() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }

  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for test -s "$WORK/display" || { echo "input method test: Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$WORK/display")"

  : > "$WORK/program.log"
  fcitx5 >"$WORK/fcitx5.log" 2>&1 &
  pids+=($!)
  # Asked before fcitx5 holds its name, the bus would start another fcitx5 of its own.
  fcitx_up() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.fcitx.Fcitx5 2>/dev/null | grep -q true
  }
  wait_for fcitx_up || fail "fcitx5 did not start"

  QT_IM_MODULE=fcitx XMODIFIERS=@im=fcitx QT_QPA_PLATFORM=xcb "$WORK/program/velodi2" >"$WORK/program.log" 2>&1 &
  pids+=($!)
  program_pid=$!
  window=""
  find_window() { window=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -n 1); [ -n "$window" ]; }
  wait_for find_window || fail "the window did not show"
  xdotool windowfocus --sync "$window"
  height=$(xdotool getwindowgeometry --shell "$window" | sed -n "s/^HEIGHT=//p")

  click_transcript() { xdotool mousemove --window "$window" 100 100 click 1; sleep 0.3; }
  click_input_line() { xdotool mousemove --window "$window" 100 $((height - 15)) click 1; sleep 0.3; }
  # fcitx5 names the input method of the focused widget, and the plain keyboard for one that
  # takes no input method, as the transcript. Waiting for that after a click on the transcript
  # makes sure the click was taken before the keys come; a transcript that takes the input
  # method shows in the line it sends.
  at_plain_keyboard() { [ "$(fcitx5-remote -n 2>/dev/null)" = keyboard-us ]; }
  # fcitx5-remote answers 2 while the input method is on, 1 while it is off.
  switch() {
    local want=$1 flag=$2
    fcitx5-remote "$flag" 2>/dev/null || true
    [ "$(fcitx5-remote 2>/dev/null)" = "$want" ]
  }
  # The chat file has the newest line first.
  newest_line() { head -n 1 "$WORK/room/chat.txt" | tr -d "\r"; }
  line_count() { wc -l < "$WORK/room/chat.txt"; }
  sent() { [ "$(line_count)" -gt "$1" ] && [ "$(newest_line)" = "$2" ]; }
  # Types the keys, slowly or at once: typed at once, they are typed while the program is held
  # stopped, so that it finds them all waiting together when it goes on.
  type_keys() {
    local how=$1 keys=$2
    if [ "$how" = "at once" ]; then
      kill -STOP "$program_pid"
      xdotool type --delay 1 "$keys"
      sleep 0.2
      kill -CONT "$program_pid"
    else
      xdotool type --delay 50 "$keys"
    fi
    sleep 0.3
  }
  # A line must have been sent since the room had that many lines, and be the one expected.
  expect_sent() {
    local what=$1 expected=$2 before=$3
    wait_for sent "$before" "hana >$expected" ||
      fail "$what: expected \"hana >$expected\" to be sent, the room reads \"$(newest_line)\" ($(line_count) lines, $before before)"
    echo "input method test: $what: hana >$expected"
  }
  # Types the keys, Enter to confirm what the input method composed and Enter to send it.
  compose_and_send() {
    local what=$1 how=$2 keys=$3 expected=$4
    local before
    before=$(line_count)
    type_keys "$how" "$keys"
    xdotool key Return
    sleep 0.3
    xdotool key Return
    expect_sent "$what" "$expected" "$before"
  }

  # The input method composes in the input line itself: the ground the other checks stand on.
  click_input_line
  wait_for switch 2 -o || fail "the input method could not be switched on in the input line"
  [ "$(fcitx5-remote -n)" = anthy ] || fail "the input method on is $(fcitx5-remote -n), not anthy"
  compose_and_send "typed in the input line" slowly sushi すし

  # Typed at the transcript: the input line takes the focus before the input method sees the
  # first key. Typed slowly, each key meets the input method on its own; typed at once, the
  # keys after the first have gone by the input method with the transcript still focused, and
  # must still reach it, one after another.
  click_transcript
  wait_for at_plain_keyboard || true
  compose_and_send "typed slowly at the transcript" slowly sushi すし
  click_transcript
  wait_for at_plain_keyboard || true
  compose_and_send "typed at once at the transcript" "at once" sushi すし

  # With the input method off, the keys it is handed come back, in order, and are typed as
  # they are; Enter sends.
  click_input_line
  wait_for switch 1 -c || fail "the input method could not be switched off"
  click_transcript
  before=$(line_count)
  type_keys "at once" sushi
  xdotool key Return
  expect_sent "input method off, typed at once at the transcript" sushi "$before"
'
