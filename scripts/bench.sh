#!/usr/bin/env bash
# Builds the benchmarks in the dev preset and measures every target side by side in one run:
# room_bench's median times and ratios, the main window's longest stall (on a simulated slow
# share, on the local disk, with a very long line), the posts that fail on the slow share, peak
# memory and the 50-copy room simulation.
#
#   bash scripts/bench.sh [--repetitions N] [--quick] [--benchmark_filter=REGEX ...]
#
# Arguments are passed on to bench/targets.py, which passes on those it does not know itself to
# the benchmark program. JOBS=N limits the build to N jobs at a time (default: the number of
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev
cmake --build --preset dev -j "${JOBS:-$(nproc)}" --target room_bench roomtool window_stall slow_share velodi2 stat_second
python3 bench/targets.py "$@"
