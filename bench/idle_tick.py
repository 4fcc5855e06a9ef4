#!/usr/bin/env python3
"""What the program costs idle in a room, beside the floor of one stat a second, in one run.

    python3 bench/idle_tick.py [--build DIR] [--program FILE] [--seconds S] [--repetitions N]

The real program (DIR/app/velodi2, DIR being build/dev unless told, or FILE) runs under a
virtual X display (Xvfb) in a room of its own, idle: nobody posts. Beside it runs
bench/stat_second, which does one stat of the same chat file a second and nothing else. Both
are measured the same way over the same seconds, from the kernel's counts for each thread:
CPU time (/proc/PID/task/TID/schedstat) and wake-ups (voluntary context switches, each the end
of one sleep). Two cases, each N times over S seconds (3 x 10 unless told), medians reported:

  - the transcript has the focus (as at the start): no caret blinks, what is left is the
    program's own (the refresh, the threads Qt keeps);
  - the input line has the focus, its caret blinking at the rate the platform theme gives it
    (Qt's default of a blink a second when no desktop sets one): the caret's repaint, and the X
    server's drawing of it, come on top.

The X server's CPU is shown beside, as the caret's drawing costs it too. When strace is there,
the system calls of each process are counted after each case's measures, over S seconds
(strace slows what it traces, so the CPU is measured without it). It is a report, not a test: it exits 0 whatever it
measured, non-zero only when the program cannot be started.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TITLE = "VelodiVer2 For AllUser"


def threads(pid):
    """{tid: (name, cpu ns, voluntary switches, involuntary switches)} of the process now."""
    found = {}
    task = f"/proc/{pid}/task"
    try:
        tids = os.listdir(task)
    except OSError:
        return found
    for tid in tids:
        try:
            with open(f"{task}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/{tid}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            voluntary = involuntary = 0
            with open(f"{task}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary = int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        found[int(tid)] = (name, cpu_ns, voluntary, involuntary)
    return found


def per_second(before, after, seconds):
    """{thread name: [cpu us/s, wake-ups/s, involuntary/s]} between two looks at a process;
    threads of one name are added up (a thread that came or went meanwhile counts from 0)."""
    rates = {}
    for tid, (name, cpu, vol, invol) in after.items():
        _, cpu0, vol0, invol0 = before.get(tid, (name, 0, 0, 0))
        rate = rates.setdefault(name, [0.0, 0.0, 0.0])
        rate[0] += (cpu - cpu0) / 1000 / seconds
        rate[1] += (vol - vol0) / seconds
        rate[2] += (invol - invol0) / seconds
    return rates


def total(rates):
    return [sum(r[i] for r in rates.values()) for i in range(3)]


def make_room(folder, program):
    """A program folder with the program, its keeper and a set.dat naming a small room."""
    room = os.path.join(folder, "room")
    os.mkdir(room)
    chat = os.path.join(room, "chat.txt")
    with open(chat, "wb") as out:
        for i in range(2000, 0, -1):
            out.write(f"taro >line {i} of an idle room\r\n".encode())
        out.write("--Velodi2 ChatSystem--\r\n".encode())
    log = os.path.join(room, "log.txt")
    with open(log, "wb") as out:
        out.write(b"1\r\n")
    copy = os.path.join(folder, "velodi2")
    shutil.copy(program, copy)
    keeper = os.path.join(os.path.dirname(program), "velodi2-keeper")
    if os.path.exists(keeper):
        shutil.copy(keeper, os.path.join(folder, "velodi2-keeper"))
    with open(os.path.join(folder, "set.dat"), "wb") as out:
        out.write(f"{chat}\r\nidle\r\n{log}\r\n".encode())
    return copy, chat


def start_display(folder):
    """(Xvfb process, display name) on a display of its own."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return xvfb, f":{number}"


def window_of(display, deadline):
    env = dict(os.environ, DISPLAY=display)
    while time.time() < deadline:
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
        if result.stdout.strip():
            return result.stdout.split()[0]
        time.sleep(0.2)
    return None


def focus_input_line(display, window):
    """Clicks into the input line, which lies along the window's bottom edge."""
    env = dict(os.environ, DISPLAY=display)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env, stdout=subprocess.PIPE,
                              text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split())
    height = int(values["HEIGHT"])
    subprocess.run(["xdotool", "mousemove", "--window", window, "100", str(height - 14), "click", "1"], env=env,
                   check=True)
    # The pointer goes away from the window, so that no hover repaints anything.
    subprocess.run(["xdotool", "mousemove", "1000", "760"], env=env, check=True)


def count_syscalls(pid, seconds):
    """System calls the process made in that many seconds, all threads, by strace -c; None
    without strace."""
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, "-p", str(pid)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        for line in out.read().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3]) / seconds
    return None


def measure(processes, seconds):
    """{label: {thread: rates}} of each process over the same seconds."""
    before = {label: threads(pid) for label, pid in processes.items()}
    time.sleep(seconds)
    after = {label: threads(pid) for label, pid in processes.items()}
    return {label: per_second(before[label], after[label], seconds) for label in processes}


def median_rates(samples):
    """The median of each thread's rates over the samples."""
    names = sorted({name for s in samples for name in s})
    return {n: [statistics.median(s.get(n, [0.0, 0.0, 0.0])[i] for s in samples) for i in range(3)] for n in names}


def report(case, samples, rows):
    program = median_rates([s["program"] for s in samples])
    floor = median_rates([s["floor"] for s in samples])
    xserver = median_rates([s["xserver"] for s in samples])
    program_total = [statistics.median(total(s["program"])[i] for s in samples) for i in range(3)]
    floor_total = [statistics.median(total(s["floor"])[i] for s in samples) for i in range(3)]
    x_total = statistics.median(total(s["xserver"])[0] for s in samples)
    print(f"\n{case} (medians of {len(samples)}):")
    print(f"  {'thread':<24} {'CPU us/s':>10} {'wake-ups/s':>11} {'preempted/s':>12}")
    for name, (cpu, wakeups, preempted) in program.items():
        print(f"  {'velodi2: ' + name:<24} {cpu:>10.1f} {wakeups:>11.2f} {preempted:>12.2f}")
    print(f"  {'velodi2, all threads':<24} {program_total[0]:>10.1f} {program_total[1]:>11.2f} {program_total[2]:>12.2f}")
    print(f"  {'stat_second':<24} {floor_total[0]:>10.1f} {floor_total[1]:>11.2f} {floor_total[2]:>12.2f}")
    print(f"  {'Xvfb (the X server)':<24} {x_total:>10.1f}")
    ratio = program_total[0] / floor_total[0] if floor_total[0] > 0 else float("inf")
    wake_ratio = program_total[1] / floor_total[1] if floor_total[1] > 0 else float("inf")
    rows.append({"case": case, "cpu_us_s": program_total[0], "floor_cpu_us_s": floor_total[0], "cpu_ratio": ratio,
                 "wakeups_s": program_total[1], "floor_wakeups_s": floor_total[1], "wakeup_ratio": wake_ratio,
                 "xserver_cpu_us_s": x_total,
                 "threads": {n: {"cpu_us_s": r[0], "wakeups_s": r[1]} for n, r in program.items()},
                 "floor_threads": floor})
    print(f"  CPU: {program_total[0]:.1f} / {floor_total[0]:.1f} us/s = {ratio:.2f} x the floor (target <= 2 x); "
          f"wake-ups: {program_total[1]:.2f} / {floor_total[1]:.2f} a second = {wake_ratio:.2f} x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"), help="the build folder")
    parser.add_argument("--program", help="the program to measure (DIR/app/velodi2 unless told)")
    parser.add_argument("--seconds", type=float, default=10, help="seconds of each measure (default 10)")
    parser.add_argument("--repetitions", type=int, default=3, help="measures of each case (default 3)")
    parser.add_argument("--settle", type=float, default=4, help="seconds left to settle after the start")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, "app", "velodi2")
    floor_program = os.path.join(args.build, "bench", "stat_second")
    for needed in (program, floor_program):
        if not os.access(needed, os.X_OK):
            print(f"{needed} is missing: build it first", file=sys.stderr)
            return 2
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (scripts/deps.sh installs it)", file=sys.stderr)
            return 2

    rows = []
    with tempfile.TemporaryDirectory(prefix="velodi-idle-") as folder:
        copy, chat = make_room(folder, program)
        xvfb, display = start_display(folder)
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no desktop services: none to wake it
        app = subprocess.Popen([copy], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        floor = subprocess.Popen([floor_program, chat], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = window_of(display, time.time() + 30)
            if window is None:
                print("the program's window did not appear", file=sys.stderr)
                return 1
            time.sleep(args.settle)
            processes = {"program": app.pid, "floor": floor.pid, "xserver": xvfb.pid}
            cases = [("idle, the transcript focused (no caret)", None),
                     ("idle, the input line focused (its caret blinking)", focus_input_line)]
            for case, prepare in cases:
                if prepare is not None:
                    prepare(display, window)
                    time.sleep(2)
                samples = [measure(processes, args.seconds) for _ in range(args.repetitions)]
                report(case, samples, rows)
                calls = count_syscalls(app.pid, args.seconds)
                floor_calls = count_syscalls(floor.pid, args.seconds)
                if calls is not None and floor_calls is not None:
                    print(f"  system calls a second (strace, afterwards): velodi2 {calls:.1f}, "
                          f"stat_second {floor_calls:.1f}")
                    rows[-1].update(syscalls_s=calls, floor_syscalls_s=floor_calls)
        finally:
            for process in (floor, app, xvfb):
                process.terminate()
            for process in (floor, app, xvfb):
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
    print(json.dumps(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
