#!/usr/bin/env bash
# The real program under the real screen reader: Orca on a virtual X display, on a private D-Bus
# session with the accessibility bus, speaking through speech-dispatcher, whose output module
# writes each text it is given to a log instead of a sound card (speech-dispatcher's generic
# module running printf). What the log holds is what a user of Orca would hear.
#
#   bash tests/screen_reader/orca.sh VELODI2 ROOMTOOL
#
# Checks that moving the focus to the input line makes Orca say its name ("発言入力"), and that
# a line another copy posts while the transcript has the focus is spoken. Orca is started first
# and the program after it, without Qt's accessibility forced on: the program joins the bus
# because a screen reader runs, as on a desktop.
#
# Exits 0 when Orca said both, 77 (skipped) when Orca, speech-dispatcher or the accessibility
# bus cannot start here, 1 otherwise. ORCA_TEST_KEEP=FOLDER keeps the logs there.
set -euo pipefail
program=$(realpath "$1")
roomtool=$(realpath "$2")

launcher=/usr/libexec/at-spi-bus-launcher
generic=/usr/lib/speech-dispatcher-modules/sd_generic
for tool in dbus-run-session dbus-send Xvfb xdotool "$launcher"; do
  command -v "$tool" >/dev/null || { echo "orca test: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done
for tool in orca speech-dispatcher "$generic"; do
  command -v "$tool" >/dev/null || { echo "orca test: skipped, $tool is not installed (scripts/deps.sh installs it)"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  if [ -n "${ORCA_TEST_KEEP:-}" ]; then mkdir -p "$ORCA_TEST_KEEP" && cp -r "$work"/. "$ORCA_TEST_KEEP"/; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/program" "$work/room" "$work/home" "$work/run" "$work/speechd/modules" "$work/orca"
chmod 700 "$work/run"
cp "$program" "$work/program/velodi2"
{
  for i in $(seq 5 -1 1); do printf 'taro >%s 行目です\r\n' "$i"; done
  printf -- '--Velodi2 ChatSystem--\r\n'
} >"$work/room/chat.txt"
printf '0\r\n' >"$work/room/log.txt"
printf '%s\r\n%s\r\n%s\r\n' "$work/room/chat.txt" hana "$work/room/log.txt" >"$work/program/set.dat"

# speech-dispatcher: one output module, the generic one, whose "synthesis" appends the text to
# spoken.txt, one message a line; the sound it would play goes to ALSA's null device. It is its
# own server on a socket of its own.
cat >"$work/speechd/speechd.conf" <<EOF
CommunicationMethod "unix_socket"
SocketPath "$work/speechd.sock"
LogLevel 3
LogDir "$work/speechd-log"
AddModule "log" "sd_generic" "log.conf"
DefaultModule log
DefaultLanguage "ja"
AudioOutputMethod "alsa"
AudioALSADevice "null"
SymbolsPreproc "char"
EOF
cat >"$work/speechd/modules/log.conf" <<EOF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >> $work/spoken.txt"
GenericCmdDependency "printf"
GenericLanguage "ja" "ja" "utf-8"
GenericLanguage "en" "en" "utf-8"
AddVoice "ja" "MALE1" "log"
AddVoice "en" "MALE1" "log"
DefaultVoice "log"
EOF
: >"$work/spoken.txt"

export WORK="$work" ROOMTOOL="$roomtool" LAUNCHER="$launcher"
# Everything below runs in its own session bus, which goes away with it.
dbus-run-session -- bash -c '
  set -euo pipefail
  pids=()
  stop() { for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done; wait 2>/dev/null || true; }
  trap stop EXIT
  export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config" LANG=C.UTF-8
  export SPEECHD_ADDRESS="unix_socket:$WORK/speechd.sock"

  "$LAUNCHER" --launch-immediately >"$WORK/bus.log" 2>&1 &
  pids+=($!)
  address=""
  for _ in $(seq 50); do
    address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
                org.a11y.Bus.GetAddress 2>/dev/null || true)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "orca test: skipped, the accessibility bus did not start here:"; cat "$WORK/bus.log"; exit 77; }

  speech-dispatcher --run-single --timeout 0 --config-dir "$WORK/speechd" \
    --communication-method unix_socket --socket-path "$WORK/speechd.sock" >"$WORK/speechd.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$WORK/speechd.sock" ] && break; sleep 0.1; done
  [ -S "$WORK/speechd.sock" ] || { echo "orca test: skipped, speech-dispatcher did not start:"; cat "$WORK/speechd.out"; exit 77; }

  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  [ -s "$WORK/display" ] || { echo "orca test: Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$WORK/display")"

  orca --replace --user-prefs "$WORK/orca" --debug-file "$WORK/orca-debug.txt" >"$WORK/orca.out" 2>&1 &
  orca_pid=$!
  pids+=($orca_pid)
  # Orca is up once it has said that it is (its welcome goes through speech-dispatcher).
  for _ in $(seq 150); do
    [ -s "$WORK/spoken.txt" ] && break
    kill -0 "$orca_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$WORK/spoken.txt" ]; then
    echo "orca test: skipped, Orca did not start speaking here:"
    tail -n 20 "$WORK/orca.out"
    exit 77
  fi
  sleep 1
  : >"$WORK/spoken.txt"

  "$WORK/program/velodi2" >"$WORK/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --name "^VelodiVer2 For AllUser\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "orca test: the program showed no window"; cat "$WORK/program.log"; exit 1; }
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"

  # Waits until the log holds a line with the text given; answers whether it came in time.
  heard() {
    for _ in $(seq 100); do
      grep -qF -- "$1" "$WORK/spoken.txt" && return 0
      sleep 0.1
    done
    return 1
  }
  status=0

  # The transcript has the focus at the start; Tab moves it to the input line.
  sleep 1
  xdotool key --window "$window" Tab
  if heard "発言入力"; then
    echo "ok:   the input line is announced by its name: $(grep -F "発言入力" "$WORK/spoken.txt" | head -n 1)"
  else
    echo "FAIL: Orca did not say the input line'"'"'s name"; status=1
  fi

  # Back to the transcript, and another copy posts.
  xdotool key --window "$window" shift+Tab
  sleep 1
  "$ROOMTOOL" post "$WORK/room/chat.txt" jiro "こんばんは、みなさん" >/dev/null
  if heard "こんばんは、みなさん"; then
    echo "ok:   a line from another copy is spoken: $(grep -F "こんばんは、みなさん" "$WORK/spoken.txt" | head -n 1)"
  else
    echo "FAIL: Orca did not speak the line another copy posted"; status=1
  fi

  echo "--- what Orca said, as speech-dispatcher got it"
  cat "$WORK/spoken.txt"
  exit "$status"
'
