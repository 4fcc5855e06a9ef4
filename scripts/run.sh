#!/usr/bin/env bash
# Builds the chat program, lays out a program folder in dist/ (the program, set.dat pointing
# at a demo room beside it, and the first-run marker ch.dat) and starts it. The arguments, if
# any, are passed on to the program.
#
# It also lays dist/velodi2.desktop, a desktop entry that starts dist/velodi2 (with the same
# arguments) from a file manager or, copied to ~/.local/share/applications, from the
# applications menu, and the program's icon beside it as dist/velodi2.png.
#
# A set.dat that is already there is kept, so settings the user saved survive a rebuild, and
# ch.dat is laid only together with a new set.dat, so a first start that removed it stays done.
#
# JOBS=N limits the build to N jobs at a time (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${JOBS:-$(nproc)}" --target velodi2 desktop_entry

dist="$PWD/dist"
mkdir -p "$dist/room"
install -m 755 build/dev/app/velodi2 build/dev/app/velodi2-keeper "$dist/"
[ -e "$dist/room/chat.txt" ] || printf -- '--Velodi2 ChatSystem--\r\n' > "$dist/room/chat.txt"
[ -e "$dist/room/log.txt" ] || printf '0\r\n' > "$dist/room/log.txt"
if [ ! -e "$dist/set.dat" ]; then
  printf '%s\r\n%s\r\n%s\r\n' "$dist/room/chat.txt" "$(id -un)" "$dist/room/log.txt" > "$dist/set.dat"
  : > "$dist/ch.dat"
fi
build/dev/tools/desktop_entry/desktop_entry "$dist" "$@"
exec "$dist/velodi2" "$@"
