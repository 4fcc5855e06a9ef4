#!/usr/bin/env bash
# Makes another copy of the program on the room of dist/, in a program folder of its own:
#
#   bash scripts/copy.sh FOLDER [ARGUMENT...]
#
# FOLDER gets the program, the settings of dist/ (the same room, with the handle name left
# empty) with the first-run marker, so that its first start asks for its own handle name, and a
# desktop entry and icon of its own
# that start this copy (with the arguments given, as run.sh does). The room's files stay where
# dist/'s settings name them; nothing of dist/room/ is copied. A set.dat already in FOLDER is
# kept. Run scripts/run.sh once first. The desktop entry is named after FOLDER ("Velodi2 (NAME)"),
# so that the menu, a launcher and a dock tell this copy from the others.
#
# JOBS=N limits the build to N jobs at a time (default: the number of processors).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bash scripts/copy.sh FOLDER [ARGUMENT...]" >&2; exit 2; }
folder=$(realpath -m "$1")
shift
cd "$(dirname "$0")/.."
[ -e dist/set.dat ] || { echo "scripts/copy.sh: no dist/set.dat; run bash scripts/run.sh first" >&2; exit 1; }

cmake --build --preset dev -j "${JOBS:-$(nproc)}" --target velodi2 desktop_entry
mkdir -p "$folder"
install -m 755 build/dev/app/velodi2 build/dev/app/velodi2-keeper "$folder/"
if [ ! -e "$folder/set.dat" ]; then
  # The room's two paths as dist/ has them, each line with its own CR LF; no handle name, so that
  # the new copy never posts as the first one's user.
  { sed -n 1p dist/set.dat; printf '\r\n'; sed -n 3p dist/set.dat; } > "$folder/set.dat"
  : > "$folder/ch.dat"
fi
build/dev/tools/desktop_entry/desktop_entry --named-after-folder "$folder" "$@"
echo "A copy on the room of dist/ is in $folder: start $folder/velodi2 or its velodi2.desktop."
