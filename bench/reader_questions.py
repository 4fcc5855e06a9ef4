#!/usr/bin/python3
"""Asks the running chat program what a screen reader asks, over the accessibility bus, while
net_wm_ping times the window's answers to _NET_WM_PING; then another copy posts.

    reader_questions.py PID CHAT_FILE ROOMTOOL NET_WM_PING READER POSTS

With READER "yes", once the transcript shows its first line: the character count, the caret and
the line at the caret (as Orca asks when the transcript takes the focus), again every half
second until the count stays the same, and again after each post. With "no" it only posts. The
posts come two seconds apart. Prints each answer with how long the call took, the pings' report,
and the program's peak resident size (VmHWM), then one JSON line for scripts.
"""
import json
import subprocess
import sys
import time

PID, CHAT_FILE, ROOMTOOL, PING, READER, POSTS = sys.argv[1:7]
POSTS = int(POSTS)


def peak_kib():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def timed(call):
    began = time.monotonic()
    value = call()
    return value, (time.monotonic() - began) * 1000


transcript = None
text = None
if READER == "yes":
    import pyatspi

    def find(root, match):
        for child in root:
            if child is None:
                continue
            if match(child):
                return child
            found = find(child, match)
            if found is not None:
                return found
        return None

    desktop = pyatspi.Registry.getDesktop(0)
    app = None
    for _ in range(600):
        app = next((a for a in desktop if a is not None and a.name == "Velodi2"), None)
        if app is not None:
            break
        time.sleep(0.1)
    if app is None:
        sys.exit("reader_questions: the program is not on the accessibility bus")
    transcript = find(app, lambda o: o.getRoleName() == "text" and o.name == "チャット内容")
    text = transcript.queryText()

# Until the room is shown: its newest line at the top (the room banner stands at the very end).
deadline = time.monotonic() + 180
with open(CHAT_FILE, "rb") as f:
    newest = f.readline().rstrip(b"\r\n").decode("utf-8")
while time.monotonic() < deadline:
    if text is not None:
        if text.getTextAtOffset(0, 3)[0].rstrip("\n") == newest:  # 3: TEXT_BOUNDARY_LINE_START
            break
    else:
        time.sleep(5)  # the first paint of a gigabyte is well within this
        break
    time.sleep(0.2)

ping = subprocess.Popen([PING, "--pid", PID, "--seconds", "600"], stdout=subprocess.PIPE, text=True)
time.sleep(1)  # the pings are going

answers = []


def ask(label):
    count, count_ms = timed(lambda: text.characterCount)
    caret, caret_ms = timed(lambda: text.caretOffset)
    (line, start, end), line_ms = timed(lambda: text.getTextAtOffset(caret, 3))
    answers.append({"when": label, "count": count, "count_ms": round(count_ms, 1), "caret": caret,
                    "caret_ms": round(caret_ms, 1), "line": line.rstrip("\n")[:40], "line_ms": round(line_ms, 1)})
    print(f"{label}: count {count} ({count_ms:.1f} ms), caret {caret} ({caret_ms:.1f} ms), "
          f"line {line.rstrip(chr(10))[:40]!r} ({line_ms:.1f} ms)", flush=True)
    return count


began = time.monotonic()
if text is not None:
    last = ask("first")
    for _ in range(120):
        time.sleep(0.5)
        count = ask(f"{time.monotonic() - began:.1f} s")
        if count == last:
            break
        last = count
for i in range(1, POSTS + 1):
    subprocess.run([ROOMTOOL, "post", CHAT_FILE, "other", f"line {i}"], check=True)
    time.sleep(2)
    if text is not None:
        ask(f"after post {i}")
peak = peak_kib()
ping.terminate()
report, _ = ping.communicate()
print(report, end="")
pings = json.loads(report.strip().splitlines()[-1]) if report.strip() else {}
print(json.dumps({"stall_ms": pings.get("longest_ms", -1), "peak_kib": peak,
                  "first_count_ms": answers[0]["count_ms"] if answers else -1,
                  "final_count": answers[-1]["count"] if answers else -1}))
