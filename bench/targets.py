#!/usr/bin/env python3
"""Measures every target of the program side by side in one run and reports them in one table.

    python3 bench/targets.py [--build DIR] [--repetitions N] [--quick] [--find-only] [benchmark options...]

DIR is the build folder (build/dev unless told). The run takes some minutes:
  - room_bench with N repetitions (3 unless told) and its ratios (see bench/ratios.py), with the
    first paint and the cat-like read at 1 GiB too (--with-gib);
  - window_stall, the main window's longest stall while another process posts: a 10 MiB chat file
    on a simulated slow share (tools/slow_share.c: 2 ms a call, 10 MB/s), a 100 MiB one on the
    local disk, and one holding a line of 10 MiB; the posts that failed on the slow share; the find
    bar searching a 100 MiB one for a word whose one match stands near the end of the newest MiB,
    and for one in many lines; Exit on a 20 MiB room on a 5 MB/s share; the first scrolls of a
    256 MiB room of empty lines after its reloads; triple clicks on a line of 250 MiB;
  - bench/peak_memory.sh at 100 MiB, and at 64 MiB of CR LF lines, LF lines and lone LFs beside 1 MiB;
  - roomtool sim with 50 copies;
  - the find bar searching 10 MiB, 100 MiB and 1,000 MiB for a word (Latin, Japanese, full-width
    Latin) whose one match stands near the oldest end, side by side with `grep -c` on the same file
    in the same run: the time to the match shown, its ratio to grep's time, and at 1,000 MiB the
    window's longest stall; each the median of N runs (3 unless told). --find-only runs this alone;
  - the program idle in a room under Xvfb beside one stat a second (bench/idle_tick.py): CPU and
    wake-ups a second, with the transcript focused and with the input line's caret blinking.
    --idle-only runs this alone.
--quick runs fewer posts and a shorter simulation. Options not known here go to room_bench. It is
a report, not a test: it exits 0 whatever it measured, non-zero only when a program fails.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ratios  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def window_stall(build, args, share=False, mbps="10"):
    """The JSON summary window_stall prints, its other lines echoed; on a slow share of MBPS MB/s
    when asked."""
    command = [os.path.join(build, "bench", "window_stall"), *args]
    env = dict(os.environ)
    with tempfile.TemporaryDirectory(prefix="velodi-share-") as folder:
        if share:
            room = os.path.join(folder, "share")
            os.mkdir(room)
            command += ["--room", room]
            env.update(LD_PRELOAD=os.path.join(build, "tools", "libslow_share.so"), SLOW_SHARE_DIR=room,
                       SLOW_SHARE_DELAY_MS="2", SLOW_SHARE_MBPS=mbps)
        print("running:", " ".join(command), "(slow share)" if share else "", file=sys.stderr, flush=True)
        result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                check=False)
    lines = result.stdout.strip().splitlines()
    for line in lines[:-1]:
        print("  " + line, file=sys.stderr)
    if result.returncode != 0 or not lines:
        print(f"window_stall exited with {result.returncode}", file=sys.stderr)
        return None
    return json.loads(lines[-1])


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


# The words searched for near the oldest end: none of them is in any other line.
FIND_WORDS = (("Latin", "greenhouse"), ("Japanese", "探し物"), ("full-width", "ＧＲＥＥＮＨＯＵＳＥ"))
FIND_SIZES = (10, 100, 1000)


def find_floor(build, runs):
    """Rows of the find bar's time to a match near the oldest end against grep -c, and the stall."""
    rows = []
    for mib in FIND_SIZES:
        for label, word in FIND_WORDS:
            results = [window_stall(build, ["--chat-mib", str(mib), "--posts", "0", "--find", word,
                                            "--find-at", "oldest"]) for _ in range(runs)]
            results = [r for r in results if r is not None and r["find_first_ms"] >= 0 and r["grep_ms"] > 0]
            name = f"find a {label} word near the oldest end, {mib} MiB: match shown / grep -c"
            if not results:
                rows.append((name, "<= 3 x", "failed", "MISS"))
                continue
            shown = median([r["find_first_ms"] for r in results])
            grep = median([r["grep_ms"] for r in results])
            ratio = median([r["find_first_ms"] / r["grep_ms"] for r in results])
            rows.append((name, "<= 3 x", f"{shown:.0f} ms / {grep:.0f} ms = {ratio:.1f} x ({len(results)} runs)",
                         verdict(ratio <= 3)))
            if mib == FIND_SIZES[-1]:
                stall = median([r["stall_ms"] for r in results])
                rows.append((f"longest stall, find a {label} word near the oldest end, {mib} MiB", "<= 50 ms",
                             f"{stall:.1f} ms", verdict(stall <= 50)))
    return rows


def idle_floor(build, runs):
    """Rows of the idle program's CPU and wake-ups a second against one stat a second."""
    command = [sys.executable, os.path.join(ROOT, "bench", "idle_tick.py"), "--build", build, "--repetitions",
               str(runs)]
    print("running:", " ".join(command), file=sys.stderr, flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
    lines = result.stdout.strip().splitlines()
    for line in lines[:-1]:
        print("  " + line, file=sys.stderr)
    try:
        cases = json.loads(lines[-1]) if result.returncode == 0 and lines else None
    except json.JSONDecodeError:
        cases = None
    if cases is None:
        return [("idle in a room: CPU a second / one stat a second", "<= 2 x", "failed", "MISS")]
    rows = []
    for case in cases:
        if "cpu_ratio" not in case:
            continue
        name = case["case"]
        rows.append((f"{name}: CPU a second / one stat a second", "<= 2 x",
                     f"{case['cpu_us_s']:.0f} us / {case['floor_cpu_us_s']:.0f} us = {case['cpu_ratio']:.1f} x",
                     verdict(case["cpu_ratio"] <= 2)))
        rows.append((f"{name}: wake-ups a second", "1", f"{case['wakeups_s']:.1f}", verdict(case["wakeups_s"] <= 1.05)))
    return rows


def print_rows(rows):
    print()
    print("Targets")
    header = ("measure", "target", "measured", "")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
    for row in [header] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def peak_memory(mib=100, form="crlf"):
    """(peak KiB, file KiB) from bench/peak_memory.sh at MIB MiB of lines ending as FORM, or None."""
    result = subprocess.run(["bash", os.path.join(ROOT, "bench", "peak_memory.sh"), str(mib), form],
                            stdout=subprocess.PIPE, text=True, check=False)
    found = re.search(r"chat file (\d+) KiB(?: \([a-z-]+\))?, peak resident (\d+) KiB", result.stdout)
    return (int(found.group(2)), int(found.group(1))) if found else None


def room_sim(build, seconds):
    command = [os.path.join(build, "tools", "roomtool"), "sim", "--copies", "50", "--seconds", str(seconds),
               "--tick-ms", "100", "--posts", "10"]
    print("running:", " ".join(command), file=sys.stderr, flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
    return result.stdout.strip().splitlines()[-1] if result.stdout.strip() else f"failed ({result.returncode})"


def verdict(ok):
    return "PASS" if ok else "MISS"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"), help="the build folder")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions of room_bench (default 3)")
    parser.add_argument("--quick", action="store_true", help="fewer posts, a shorter simulation")
    parser.add_argument("--find-only", action="store_true", help="only the find bar against grep -c")
    parser.add_argument("--idle-only", action="store_true", help="only the idle program against one stat a second")
    args, extra = parser.parse_known_args()
    if args.find_only:
        print_rows(find_floor(args.build, args.repetitions))
        return 0
    if args.idle_only:
        print_rows(idle_floor(args.build, args.repetitions))
        return 0
    posts = "5" if args.quick else "20"

    # The first paint and the cat-like read at 1 GiB too, beside each other.
    report = ratios.run_benchmarks(os.path.join(args.build, "bench", "room_bench"), args.repetitions,
                                   ["--with-gib", *extra])
    medians, errors, order = ratios.median_times(report)
    ratios.print_table(medians, errors, order)
    ratios.print_ratios(medians)

    slow = window_stall(args.build, ["--chat-mib", "10", "--posts", posts], share=True)
    local = window_stall(args.build, ["--chat-mib", "100", "--posts", posts])
    long_line = window_stall(args.build, ["--chat-mib", "11", "--long-line-mib", "10", "--posts", "3"])
    find_rare = window_stall(args.build, ["--chat-mib", "100", "--posts", "5", "--find", "探し物"])
    find_common = window_stall(args.build, ["--chat-mib", "100", "--posts", "5", "--find", "OK"])
    exit_slow = window_stall(args.build, ["--chat-mib", "20", "--posts", "2", "--exit", "yes"], share=True, mbps="5")
    empty_scroll = window_stall(args.build, ["--chat-mib", "256", "--empty-lines", "yes", "--posts", "5",
                                             "--interval-ms", "1500", "--gesture", "scroll"])
    huge_line = window_stall(args.build, ["--chat-mib", "251", "--long-line-mib", "250", "--posts", "4",
                                          "--interval-ms", "1500", "--gesture", "triple-click"])
    memory = peak_memory()
    # The same room in the three forms its lines can end in, each shown at about twice its size
    # at most, beside the program's own memory with a room of 1 MiB.
    baseline = peak_memory(1)
    forms = [(form, peak_memory(64, form)) for form in ("crlf", "lf", "lone-lf")]
    sim = room_sim(args.build, 10 if args.quick else 20)

    rows = []

    def stall_row(label, result):
        if result is None:
            rows.append((label, "<= 50 ms", "failed", "MISS"))
        else:
            rows.append((label, "<= 50 ms", f"{result['stall_ms']:.1f} ms", verdict(result["stall_ms"] <= 50)))

    stall_row("longest stall, 10 MiB, slow share (10 MB/s), posts every second", slow)
    stall_row("longest stall, 100 MiB, local disk, posts every second", local)
    stall_row("longest stall showing a chat file with one 10 MiB line", long_line)
    stall_row("longest stall, Exit on 20 MiB, slow share (5 MB/s)", exit_slow)
    stall_row("longest stall, first scrolls of 256 MiB of empty lines, posts", empty_scroll)
    stall_row("longest stall, triple clicks on a 250 MiB line, posts", huge_line)
    for label, result in (("a word in the newest MiB", find_rare), ("a word in many lines", find_common)):
        stall_row(f"longest stall, find {label}, 100 MiB, posts every second", result)
        if result is not None:
            first = result["find_first_ms"]
            rows.append((f"find {label}: first match shown", "<= 100 ms", f"{first:.1f} ms",
                         verdict(0 <= first <= 100)))
            rows.append((f"find {label}: every match counted ({result['find_matches']})", "-",
                         f"{result['find_all_s']:.2f} s", "-"))
    if slow is None:
        rows.append(("posts that fail on the slow share", "0", "failed", "MISS"))
    else:
        rows.append((f"posts that fail on the slow share ({slow['posts']} posts)", "0", str(slow["failed"]),
                     verdict(slow["failed"] == 0)))
        rows.append(("boxes the showing copy opened meanwhile", "-", str(slow["boxes"]), "-"))
    for label, ratio, target, outcome in ratios.ratio_rows(medians):
        if "CatRead" in label:
            rows.append((label, target, ratio, outcome))
    if memory is None:
        rows.append(("peak memory showing 100 MiB while another copy posts", "<= 400 MiB", "failed", "MISS"))
    else:
        peak, _ = memory
        rows.append(("peak memory showing 100 MiB while another copy posts", "<= 400 MiB", f"{peak // 1024} MiB",
                     verdict(peak <= 400 * 1024)))
    for form, result in forms:
        label = f"peak memory showing 64 MiB of {form} lines, less that of 1 MiB"
        if result is None or baseline is None:
            rows.append((label, "<= 128 MiB", "failed", "MISS"))
        else:
            extra = (result[0] - baseline[0]) // 1024
            rows.append((label, "<= 128 MiB", f"{extra} MiB ({result[0] // 1024} MiB in all)", verdict(extra <= 128)))
    rows.append(("roomtool sim, 50 copies", "no worse than before", sim, "-"))
    rows += find_floor(args.build, args.repetitions)
    rows += idle_floor(args.build, args.repetitions)

    print_rows(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
