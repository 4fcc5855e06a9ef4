#!/usr/bin/env python3
"""Runs room_bench and reports its median times and the ratios between them.

    python3 bench/ratios.py PATH/TO/room_bench [--repetitions N] [benchmark options...]

The benchmark program runs with JSON output and N repetitions (3 unless told); every option
not known here (for example --benchmark_filter=...) is passed on to it. The report is a table
of the median real time of each benchmark at each chat file size, then the ratios that matter
for the program, each with its target and PASS or MISS. It is a report, not a test: it exits 0
whatever the ratios are, and non-zero only when the benchmark program itself fails.
"""

import argparse
import json
import statistics
import subprocess
import sys

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
SIZES = [KIB, MIB, 10 * MIB, 100 * MIB, GIB]  # 1 GiB only with room_bench --with-gib

# Milliseconds per unit of the benchmark library's time_unit field.
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

# (numerator, denominator, target): each side is (benchmark, chat file size).
RATIOS = [
    (("BM_Load", 10 * MIB), ("BM_RawRead", 10 * MIB), 1.5),
    (("BM_Load", 100 * MIB), ("BM_RawRead", 100 * MIB), 1.5),
    (("BM_TickIdle", 100 * MIB), ("BM_TickIdle", KIB), 2.0),
    (("BM_TickChanged", 10 * MIB), ("BM_RawRead", 10 * MIB), 3.0),
    (("BM_TickChanged", 10 * MIB), ("BM_CatRead", 10 * MIB), 3.0),
    (("BM_TickChanged", 100 * MIB), ("BM_CatRead", 100 * MIB), 3.0),
    (("BM_Post", 10 * MIB), ("BM_Save", 10 * MIB), 1.5),
]

# The first paint of a room, less a Qt window's own start (the first paint of 1 KiB), against
# BM_CatRead of the same file in the same run: (size, target).
FIRST_PAINT = [(100 * MIB, 3.0), (GIB, 3.0)]


def size_label(size):
    if size >= GIB and size % GIB == 0:
        return f"{size // GIB} GiB"
    if size >= MIB and size % MIB == 0:
        return f"{size // MIB} MiB"
    if size >= KIB and size % KIB == 0:
        return f"{size // KIB} KiB"
    return f"{size} B"


def parse_name(run_name):
    """'BM_Load/1048576/real_time' -> ('BM_Load', 1048576); None when there is no size."""
    parts = run_name.split("/")
    if len(parts) < 2 or not parts[1].isdigit():
        return None
    return parts[0], int(parts[1])


def run_benchmarks(binary, repetitions, extra):
    command = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}", *extra]
    print("running:", " ".join(command), file=sys.stderr, flush=True)
    # The program's own messages (and Qt's) go to standard error and are left on the terminal;
    # standard output is the JSON report.
    result = subprocess.run(command, stdout=subprocess.PIPE, check=False)
    if result.returncode != 0:
        print(f"room_bench exited with {result.returncode}", file=sys.stderr)
        sys.exit(result.returncode if result.returncode > 0 else 1)
    try:
        return json.loads(result.stdout)
    except json.JSONDecodeError as e:
        print(f"room_bench did not write a JSON report: {e}", file=sys.stderr)
        sys.exit(1)


def median_times(report):
    """{(benchmark, size): median real time in ms} over the repetitions, errors apart."""
    samples = {}
    errors = {}
    order = []
    for entry in report.get("benchmarks", []):
        if entry.get("run_type", "iteration") != "iteration":
            continue  # the library's own aggregates: the median is taken here from the runs
        key = parse_name(entry.get("run_name", entry.get("name", "")))
        if key is None:
            continue
        if key[0] not in order:
            order.append(key[0])
        if entry.get("error_occurred"):
            errors[key] = entry.get("error_message", "error")
            continue
        ms = entry["real_time"] * UNIT_MS[entry.get("time_unit", "ns")]
        samples.setdefault(key, []).append(ms)
    medians = {key: statistics.median(values) for key, values in samples.items()}
    return medians, errors, order


def format_ms(ms):
    if ms >= 100:
        return f"{ms:.0f}"
    if ms >= 1:
        return f"{ms:.2f}"
    return f"{ms:.4f}"


def print_table(medians, errors, order):
    print("Median real time (ms)")
    header = ["benchmark"] + [size_label(s) for s in SIZES]
    rows = []
    for name in order:
        row = [name]
        for size in SIZES:
            key = (name, size)
            if key in medians:
                row.append(format_ms(medians[key]))
            elif key in errors:
                row.append("error")
            else:
                row.append("-")
        rows.append(row)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    line = "  ".join(h.ljust(widths[0]) if i == 0 else h.rjust(widths[i]) for i, h in enumerate(header))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(row)))
    for (name, size), message in sorted(errors.items()):
        print(f"error in {name} at {size_label(size)}: {message}")


def ratio_rows(medians):
    """[(label, ratio text, target text, verdict)] for every ratio of RATIOS."""
    rows = []
    for numerator, denominator, target in RATIOS:
        label = f"{numerator[0]} {size_label(numerator[1])} / {denominator[0]} {size_label(denominator[1])}"
        if numerator in medians and denominator in medians and medians[denominator] > 0:
            ratio = medians[numerator] / medians[denominator]
            verdict = "PASS" if ratio <= target else "MISS"
            rows.append((label, f"{ratio:.2f}", f"<= {target:g}", verdict))
        else:
            rows.append((label, "n/a", f"<= {target:g}", "no data"))
    start = medians.get(("BM_FirstPaint", KIB))
    for size, target in FIRST_PAINT:
        label = (f"(BM_FirstPaint {size_label(size)} - BM_FirstPaint 1 KiB) / BM_CatRead {size_label(size)}")
        paint = medians.get(("BM_FirstPaint", size))
        cat = medians.get(("BM_CatRead", size))
        if start is not None and paint is not None and cat:
            ratio = (paint - start) / cat
            rows.append((label, f"{ratio:.2f} ({format_ms(paint)} - {format_ms(start)} ms / {format_ms(cat)} ms)",
                         f"<= {target:g}", "PASS" if ratio <= target else "MISS"))
        else:
            rows.append((label, "n/a", f"<= {target:g}", "no data"))
    return rows


def print_ratios(medians):
    print()
    print("Ratios")
    rows = ratio_rows(medians)
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for row in rows:
        print(f"{row[0].ljust(widths[0])}  {row[1].rjust(widths[1])}  {row[2].ljust(widths[2])}  {row[3]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="the room_bench program")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions of each benchmark (default 3)")
    args, extra = parser.parse_known_args()
    if args.repetitions < 1:
        parser.error("--repetitions must be at least 1")

    report = run_benchmarks(args.binary, args.repetitions, extra)
    medians, errors, order = median_times(report)
    print_table(medians, errors, order)
    print_ratios(medians)
    return 0


if __name__ == "__main__":
    sys.exit(main())
