#!/usr/bin/env bash
# Checks the Debian package of the chat program, unpacked into a temporary root:
#
#   check_package.sh PACKAGE BOX_READER [BUILT_PROGRAM]
#
# - the package's name, version and architecture are those of its file name, and its
#   dependencies were found from the libraries the program links (shlibdeps);
# - every file is in its place: the program, the desktop entry, the icon at each size, the
#   metainfo, the manual page, the copyright and the changelog;
# - desktop-file-validate, appstreamcli validate and validate-tree --no-net --pedantic (no
#   hint at all), and the manual page rendered by groff and by man without a warning;
# - the unpacked program, started by a user who cannot write its folder (as root: run as the
#   unprivileged user nobody), with a temporary HOME and XDG_CONFIG_HOME, makes the user's
#   own folder and shows the first-run message (offscreen); a second start uses that folder
#   as it is and, under Xvfb, shows its windows with the class the desktop entry names;
# - a Japanese font Debian ships is recommended; with only DejaVu installed (a font
#   configuration of the test's own) the program says once in its notice that no font holds
#   Japanese, and with the recommended font it says nothing of it;
# - the desktop entry has Name[ja] and Comment[ja], and the metainfo and the manual page carry
#   the date of the changelog's newest entry;
# - lintian, when it is installed, reports no error.
#
# BOX_READER is the box_reader plugin, which reads out the program's boxes and answers them.
# BUILT_PROGRAM, if given, is the program the package was made from: a package older than it
# is refused, so that a stale package is not what gets checked.
set -uo pipefail

deb=${1:?usage: check_package.sh PACKAGE BOX_READER [BUILT_PROGRAM]}
box_reader=${2:?usage: check_package.sh PACKAGE BOX_READER [BUILT_PROGRAM]}
built=${3:-}

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

if [ ! -f "$deb" ]; then
  echo "FAILED: no package $deb (cmake --workflow --preset package makes it)"
  exit 1
fi
if [ -n "$built" ] && [ "$built" -nt "$deb" ]; then
  echo "FAILED: $deb is older than $built (cmake --workflow --preset package makes it anew)"
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # the unprivileged user reaches the program and the plugin through it

# --- The package's fields ---------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAILED: dpkg-deb -x $deb"; exit 1; }
name=$(basename "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
expected="$(field Package)_$(field Version)_$(field Architecture).deb"
[ "$name" = "$expected" ] && pass "file name $name" || fail "file name $name, fields say $expected"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
depended=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -qxF "$library" <<<"$depended" || fail "Depends lacks $library: $depends"
done
pass "Depends: $depends"
# A Japanese font that Debian ships is recommended, so that an installed copy draws its Japanese.
recommends=$(field Recommends)
recommended_fonts=(fonts-noto-cjk fonts-ipafont-gothic)
for font in "${recommended_fonts[@]}"; do
  grep -qE "(^|[ ,|])$font( |,|$)" <<<"$recommends" || fail "Recommends lacks $font: $recommends"
done
pass "Recommends: $recommends"

# --- The files --------------------------------------------------------------------------
entries=("$root"/usr/share/applications/*.desktop)
if [ ${#entries[@]} -ne 1 ] || [ ! -f "${entries[0]}" ]; then
  echo "FAILED: not one desktop entry in /usr/share/applications"
  exit 1
fi
entry=${entries[0]}
id=$(basename "$entry" .desktop)
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
manual="$root/usr/share/man/man1/velodi2.1.gz"
program="$root/usr/bin/velodi2"
keeper="$root/usr/libexec/velodi2/velodi2-keeper"
for f in "$program" "$keeper" "$metainfo" "$manual" "$root/usr/share/doc/velodi2/copyright" \
         "$root/usr/share/doc/velodi2/changelog.gz"; do
  [ -f "$f" ] || fail "missing ${f#"$root"}"
done
[ -x "$program" ] || fail "/usr/bin/velodi2 is not executable"
[ -x "$keeper" ] || fail "/usr/libexec/velodi2/velodi2-keeper is not executable"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = velodi2 ] || fail "Exec=$(key Exec)"
[ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon), not the entry's name $id"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "no launchable $id.desktop"
for size in 16 22 24 32 48 64 128 256 512; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  if [ ! -f "$icon" ]; then
    fail "no icon at $size pixels"
  elif ! file -b "$icon" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA"; then
    fail "icon at $size pixels: $(file -b "$icon")"
  fi
done
pass "files of $id in place"
for localized in Name Comment; do
  grep -q "^$localized\[ja\]=." "$entry" || fail "the desktop entry has no $localized[ja]"
done
# The release's date, as the changelog's newest entry gives it, in the metainfo and the manual.
released=$(zcat "$root/usr/share/doc/velodi2/changelog.gz" | sed -n '0,/^ -- /s/^ -- .*  \(.*\)$/\1/p')
released=$(date -u -d "$released" +%Y-%m-%d 2>/dev/null)
if [ -z "$released" ]; then
  fail "no date in the changelog's newest entry"
else
  grep -q "<release version=\"$(field Version)\" date=\"$released\">" "$metainfo" \
    && pass "the metainfo's release is dated $released, as the changelog" || fail "the metainfo's release date is not $released"
  [ "$(zcat "$manual" | sed -n 's/^\.TH VELODI2 1 \([^ ]*\) .*/\1/p')" = "$released" ] \
    && pass "the manual page is dated $released, as the changelog" || fail "the manual page's date is not $released"
fi

# --- The validators ---------------------------------------------------------------------
if out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate: $out"
fi
out=$(appstreamcli validate --no-net --pedantic --explain "$metainfo" 2>&1)
status=$?
if [ $status -eq 0 ] && ! grep -Eq '^[EWIP]: ' <<<"$out"; then
  pass "appstreamcli validate --no-net --pedantic"
else
  fail "appstreamcli validate: $out"
fi
# The whole tree too: the metainfo together with the desktop entry it launches and its icon.
out=$(appstreamcli validate-tree --no-net --pedantic --explain "$root" 2>&1)
status=$?
if [ $status -eq 0 ] && ! grep -Eq '^[EWIP]: ' <<<"$out"; then
  pass "appstreamcli validate-tree --no-net --pedantic"
else
  fail "appstreamcli validate-tree: $out"
fi
out=$(zcat "$manual" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1)
[ $? -eq 0 ] && [ -z "$out" ] && pass "groff -man -ww -z" || fail "groff: $out"
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manual" 2>&1 >"$work/manual.txt")
[ $? -eq 0 ] && [ -z "$out" ] && pass "man --warnings -l" || fail "man: $out"
for said in "--room-encoding=cp932" "set.dat" "ch.dat" "~/.config/velodi2/" "XDG_CONFIG_HOME" "nobrl" "rpc.statd"; do
  grep -qF -- "$said" "$work/manual.txt" || fail "the manual page does not say $said"
done

# --- The installed program, started by a user who cannot write its folder ----------------
# As root every folder can be written, so the program runs as nobody, who cannot write the
# unpacked /usr/bin (root's, mode 755); anyone else takes the write bit off it.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  user_ids="65534:65534"
else
  chmod a-w "$root/usr/bin"
  user_ids="$(id -u):$(id -g)"
fi
mkdir -p "$work/plugins/generic" "$work/home" "$work/run"
cp "$box_reader" "$work/plugins/generic/"
chmod -R a+rX "$work/plugins" "$root"
chmod 700 "$work/run"
[ "$(id -u)" -eq 0 ] && chown -R "$user_ids" "$work/home" "$work/run"

first_run="box: Velodi2はこのソフトが初めての起動されたことを感知しました、設定を行ってください"
no_chat="box: チャットファイルが見つかりません"
no_log="box: チャットログファイルが見つかりません"
settings_window="window: VelodiVer2 -Setings"
main_window="VelodiVer2 For AllUser"

# Starts the program at $program (the unpacked one unless said otherwise) as the user with the
# variables given (NAME=VALUE ...), waits until it shows the settings dialog (its first tick
# after a start without a room), ends it as the end of the session would, and leaves what it
# wrote on standard error in $work/$log. Answers non-zero when it did not get there or did not
# end with 0. Before the end, the function given as $check runs, if any.
start_program() {
  local log=$1 check=$2 program=$3
  shift 3
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    QT_PLUGIN_PATH="$work/plugins" QT_QPA_GENERIC_PLUGINS=box_reader "$@" \
    "${as_user[@]}" "$program" 2>"$work/$log" &
  local pid=$!
  local waited=0
  while ! grep -qF "$settings_window" "$work/$log" && kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! grep -qF "$settings_window" "$work/$log"; then
    kill "$pid" 2>/dev/null
    wait "$pid"
    echo "the program did not open its settings dialog; it said:"
    cat "$work/$log"
    return 1
  fi
  [ -z "$check" ] || "$check"
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ $status -eq 0 ] || { echo "the program ended with $status; it said:"; cat "$work/$log"; return 1; }
}
boxes() { grep '^box: ' "$work/$1"; }

# The first start, with XDG_CONFIG_HOME naming a folder that is not there yet.
config="$work/home/config"
user_folder="$config/velodi2"
if start_program first.txt "" "$program" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$config"; then
  [ "$(boxes first.txt)" = "$first_run" ] && pass "the first start shows the first-run message" \
    || fail "the first start's boxes: $(boxes first.txt)"
  if [ -d "$user_folder" ]; then
    [ "$(stat -c '%a %u:%g' "$user_folder")" = "700 $user_ids" ] || fail "the user's folder: $(stat -c '%a %u:%g' "$user_folder")"
    [ "$(od -An -c "$user_folder/set.dat" 2>&1 | tr -s ' ')" = " \r \n \r \n \r \n" ] \
      || fail "set.dat is not three empty lines: $(od -An -c "$user_folder/set.dat" 2>&1)"
    [ ! -e "$user_folder/ch.dat" ] || fail "the first start left its marker"
    pass "the first start made $user_folder with an empty set.dat"
  else
    fail "the first start made no $user_folder; it said: $(cat "$work/first.txt")"
  fi
else
  fail "the first start"
fi
[ -z "$(ls "$root/usr/bin" | grep -v '^velodi2$')" ] || fail "the program wrote into its own folder: $(ls "$root/usr/bin")"

# The second start, without XDG_CONFIG_HOME (so in ~/.config), under a real X server: a
# first start there, then the windows' class, which the desktop entry's StartupWMClass names.
wm_class_check() {
  local id_line class
  id_line=$(DISPLAY="$display" xwininfo -root -tree | grep -F "\"$main_window\"" | head -n 1)
  class=$(DISPLAY="$display" xprop -id "$(awk '{print $1}' <<<"$id_line")" WM_CLASS 2>&1)
  echo "$class" >"$work/wm_class.txt"
}
if command -v Xvfb >/dev/null && command -v xprop >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.txt" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=":$(cat "$work/display")"
  # As from a session that gives no XDG_RUNTIME_DIR (su, ssh -X): a normal start prints nothing.
  mkdir -p "$work/home/tmp"
  [ "$(id -u)" -eq 0 ] && chown "$user_ids" "$work/home/tmp"
  if start_program second.txt wm_class_check "$program" QT_QPA_PLATFORM=xcb DISPLAY="$display" \
       XDG_RUNTIME_DIR= TMPDIR="$work/home/tmp"; then
    printed=$(grep -vE '^(box|window|notice): ' "$work/second.txt")
    [ -z "$printed" ] && pass "a start under X without XDG_RUNTIME_DIR prints nothing" \
      || fail "a start under X without XDG_RUNTIME_DIR printed: $printed"
    [ "$(boxes second.txt)" = "$first_run" ] && pass "a start with the default folder is a first start there" \
      || fail "the default folder's first start's boxes: $(boxes second.txt)"
    [ -f "$work/home/.config/velodi2/set.dat" ] || fail "no ~/.config/velodi2/set.dat"
    wm_class=$(key StartupWMClass)
    if grep -qF ", \"$wm_class\"" "$work/wm_class.txt"; then
      pass "the windows' class is StartupWMClass=$wm_class"
    else
      fail "StartupWMClass=$wm_class, the main window: $(cat "$work/wm_class.txt")"
    fi
  else
    fail "the start under Xvfb"
  fi
else
  fail "Xvfb and xprop are needed (scripts/deps.sh installs them)"
fi

# A later start finds the user's folder and uses it as it is: no first-run message, the
# two files of the empty settings missing, and set.dat untouched.
if start_program later.txt "" "$program" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$config"; then
  [ "$(boxes later.txt)" = "$no_chat"$'\n'"$no_log" ] && pass "a later start uses the folder as it is" \
    || fail "the later start's boxes: $(boxes later.txt)"
  [ ! -e "$user_folder/ch.dat" ] || fail "a later start laid the marker again"
else
  fail "the later start"
fi

# The fonts: a system whose only fonts are DejaVu (which holds no Japanese) is told so once, in
# the window's notice; with a recommended font beside them, nothing is said. Each start is given
# a font configuration of its own, naming the font folders it may use.
notice_no_font="notice: No installed font holds Japanese"
font_config() {  # FILE FOLDER...
  local file=$1
  shift
  {
    echo '<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd"><fontconfig>'
    for folder in "$@"; do echo "<dir>$folder</dir>"; done
    echo "<cachedir>$work/home/fontconfig-cache</cachedir></fontconfig>"
  } >"$file"
  chmod 644 "$file"
}
dejavu=$(dirname "$(dpkg -L fonts-dejavu-core 2>/dev/null | grep -m1 -E '/DejaVuSans\.ttf$')")
japanese=""
for font in "${recommended_fonts[@]}"; do
  file=$(dpkg -L "$font" 2>/dev/null | grep -m1 -E '\.(ttf|otf|ttc)$') && { japanese=$(dirname "$file"); break; }
done
if [ "$dejavu" = . ] || [ -z "$japanese" ]; then
  fail "the font checks need fonts-dejavu-core and one of ${recommended_fonts[*]} (scripts/deps.sh installs them)"
else
  font_config "$work/dejavu-only.conf" "$dejavu"
  font_config "$work/with-japanese.conf" "$dejavu" "$japanese"
  if start_program fonts-none.txt "" "$program" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$config" \
       FONTCONFIG_FILE="$work/dejavu-only.conf"; then
    told=$(grep -cF "$notice_no_font" "$work/fonts-none.txt")
    [ "$told" -eq 1 ] && pass "with only DejaVu, the window's notice says once that no font holds Japanese" \
      || fail "with only DejaVu, the notice was told $told times; the program said: $(cat "$work/fonts-none.txt")"
  else
    fail "the start with only DejaVu"
  fi
  if start_program fonts-japanese.txt "" "$program" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$config" \
       FONTCONFIG_FILE="$work/with-japanese.conf"; then
    if grep -qF "$notice_no_font" "$work/fonts-japanese.txt"; then
      fail "with $japanese, the notice still says no font holds Japanese"
    elif ! grep -qF "$main_window" "$work/fonts-japanese.txt" && ! grep -qF "$settings_window" "$work/fonts-japanese.txt"; then
      fail "with $japanese, the windows were not seen: $(cat "$work/fonts-japanese.txt")"
    else
      pass "with a recommended font ($japanese), nothing is said of fonts"
    fi
  else
    fail "the start with a recommended font"
  fi
fi

# A portable copy, as the README tells: the program copied into a folder the user can write,
# with a set.dat of three lines and ch.dat beside it, keeps its settings beside itself.
portable="$work/home/portable"
mkdir -p "$portable"
cp "$program" "$portable/velodi2"
printf '\r\n\r\n\r\n' >"$portable/set.dat"
: >"$portable/ch.dat"
[ "$(id -u)" -eq 0 ] && chown -R "$user_ids" "$portable"
if start_program portable.txt "" "$portable/velodi2" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/home/unused"; then
  [ "$(boxes portable.txt)" = "$first_run" ] || fail "the portable copy's boxes: $(boxes portable.txt)"
  [ ! -e "$portable/ch.dat" ] || fail "the portable copy left its marker"
  [ ! -e "$work/home/unused" ] || fail "the portable copy made a folder of the user's own"
  pass "a portable copy keeps its settings beside itself"
else
  fail "the portable copy's start"
fi

# --- lintian ------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  if lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1; then
    pass "lintian: no error"
  else
    fail "lintian found errors"
  fi
  grep -v '^running with root privileges' "$work/lintian.txt"
else
  echo "lintian is not installed: not run"
fi

if [ $failures -ne 0 ]; then
  echo "$failures package checks FAILED"
  exit 1
fi
echo "all package checks passed"
