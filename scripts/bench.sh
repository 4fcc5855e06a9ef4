#!/usr/bin/env bash
# Builds the benchmarks in the dev preset and reports their median times and ratios.
#
#   bash scripts/bench.sh [--repetitions N] [--benchmark_filter=REGEX ...]
#
# Arguments are passed on to bench/ratios.py, which passes on those it does not know itself to
# the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev
cmake --build --preset dev --target room_bench roomtool
python3 bench/ratios.py build/dev/bench/room_bench "$@"
