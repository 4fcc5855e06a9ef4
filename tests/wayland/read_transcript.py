#!/usr/bin/python3
"""Waits until the chat program's transcript, read over the accessibility bus, holds a line.

    read_transcript.py LINE [SECONDS]

Exits 0 once the transcript ("チャット内容") of the application "Velodi2" has LINE as one of
its lines, 1 when it has not within SECONDS (default 20), printing what it read last.
"""
import sys
import time

import pyatspi

LINE = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20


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


text = ""
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        app = find(desktop, lambda o: o.getRoleName() == "application" and o.name == "Velodi2")
        transcript = app and find(app, lambda o: o.name == "チャット内容")
        if transcript is not None:
            reading = transcript.queryText()
            text = reading.getText(0, reading.characterCount)
            if LINE in text.split("\n"):
                print("read in the transcript: " + LINE)
                sys.exit(0)
    except Exception as error:  # the program may still be joining the bus
        text = "(not readable yet: %s)" % error
    time.sleep(0.2)
print("the transcript never held %r; it read:\n%s" % (LINE, text))
sys.exit(1)
