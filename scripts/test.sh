#!/usr/bin/env bash
# Builds everything and runs every test, first in the normal build, then the share lab (rooms
# on real SSH and Samba shares brought up on loopback, tests/share_lab.sh, about five minutes),
# then the VM share lab (rooms on the kernel's own SMB and NFS clients, in a virtual machine
# without KVM, tests/vm_lab/vm_lab.sh, about seventeen minutes), then the sanitizer build
# (AddressSanitizer and UndefinedBehaviorSanitizer), then the room files' tests under
# ThreadSanitizer (the window tests are left out there: Debian's Qt is not
# built with it, so the sanitizer cannot see Qt's own locks and reports every event posted
# across threads); then makes the Debian package as the README tells packagers and checks it
# (its files, the validators, the installed program's first start, lintian); then runs each
# fuzz target for about 30 seconds (clang's libFuzzer, with ASan and UBSan).
#
# JOBS=N limits the builds and the tests to N jobs at a time (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=${JOBS:-$(nproc)}
for preset in dev asan tsan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = dev ]; then
    echo "== share lab"
    bash tests/share_lab.sh build/dev/tools/roomtool
    echo "== VM share lab"
    bash tests/vm_lab/vm_lab.sh build/dev/tools/roomtool
  fi
done

echo "== package"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset package >/dev/null
ctest --preset package

echo "== fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in line_split_fuzz count_fuzz; do
  # The corpus grows from run to run in the build folder; a failing input is kept there too.
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  log="build/fuzz/$target.log"
  if "build/fuzz/tests/fuzz/$target" -max_total_time=30 -artifact_prefix=build/fuzz/ "$corpus" >"$log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs.*' "$log")"
  else
    tail -n 40 "$log"
    echo "$target: FAILED (input kept in build/fuzz/)"
    exit 1
  fi
done
