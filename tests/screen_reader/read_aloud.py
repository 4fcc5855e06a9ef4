#!/usr/bin/python3
"""Reads the running chat program over the accessibility bus, as a screen reader does.

    read_aloud.py CHAT_FILE ROOMTOOL

Finds the program's window, reads the transcript's text and each of its lines and checks them
against the chat file, posts a line as another copy (with roomtool) and waits for the event
that a reader speaks, checks the mark for new lines and presses it, opens the settings dialog
and the About box from the menu and reads their controls, and ends the program with Exit.
Each check that fails is printed; the exit code is the number of them (0: all held).
"""
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

CHAT_FILE, ROOMTOOL = sys.argv[1], sys.argv[2]
failures = 0


def check(held, what):
    global failures
    print(("ok:   " if held else "FAIL: ") + what, flush=True)
    if not held:
        failures += 1
    return held


def pump(seconds, until=lambda: False):
    """Lets events arrive for up to `seconds`, or until `until()` holds; answers whether it did."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if until():
            return True
        time.sleep(0.05)
    return until()


def find(root, match):
    """The first accessible under root (depth first) that match() accepts."""
    for child in root:
        if child is None:
            continue
        if match(child):
            return child
        found = find(child, match)
        if found is not None:
            return found
    return None


def named(role, name):
    return lambda o: o.getRoleName() == role and o.name == name


def shown(role, name):
    """A window that is on the screen: a closed one stays in the tree, no longer showing."""
    return lambda o: named(role, name)(o) and o.getState().contains(pyatspi.STATE_SHOWING)


def chat_lines():
    with open(CHAT_FILE, "rb") as f:
        lines = f.read().decode("utf-8").split("\r\n")
    return lines[:-1]  # the last line's CR LF ends the file


def action(obj, name):
    """Runs the accessible's action of that name."""
    actions = obj.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) == name:
            return actions.doAction(i)
    raise AssertionError(f"{obj.name!r} has no action {name!r}")


def the_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for _ in range(100):
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "Velodi2":
                return app
        time.sleep(0.1)
    return None


app = the_app()
if not check(app is not None, "the program is on the accessibility bus"):
    sys.exit(1)
window = find(app, named("frame", "VelodiVer2 For AllUser"))
check(window is not None, "its main window is a frame named by its caption")
transcript = find(app, named("text", "チャット内容"))
entry = find(app, named("text", "発言入力"))
if not check(transcript is not None, "the transcript is text named チャット内容"):
    sys.exit(1)
check(entry is not None, "the input line is text named 発言入力")
states = transcript.getState()
check(states.contains(pyatspi.STATE_READ_ONLY) and states.contains(pyatspi.STATE_MULTI_LINE),
      "the transcript is read-only and multi-line")
check(transcript.description == "新しい発言が一番上に来ます", "the transcript says where new lines come")

text = transcript.queryText()
expected = "\n".join(chat_lines())
pump(10, lambda: text.getText(0, -1) == expected)
check(text.getText(0, -1) == expected, "the transcript's text is the chat file's lines")
check(text.characterCount == len(expected), "its character count is theirs")
offset = 0
lines_read = []
for line in chat_lines():
    got, start, end = text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)
    lines_read.append(got.rstrip("\n"))
    offset = end
check(lines_read == chat_lines(), "read line by line, it gives the chat file's lines in order")

# Another copy posts: the reader is told of the new line on top.
inserted = []


def on_insert(event):
    if event.source == transcript:
        inserted.append((event.detail1, event.any_data))


pyatspi.Registry.registerEventListener(on_insert, "object:text-changed:insert")
pump(0.5)
subprocess.run([ROOMTOOL, "post", CHAT_FILE, "jiro", "こんばんは"], check=True)
check(pump(10, lambda: (0, "jiro >こんばんは\n") in inserted),
      "a post by another copy comes as text inserted at the top: " + repr(inserted[:1]))
expected = "\n".join(chat_lines())
check(pump(5, lambda: text.getText(0, -1) == expected), "the new line is read on top")

# Away from the top, a post brings the mark, a button; pressing it goes back to the top.
line_30 = text.getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_LINE_START)[2]
for _ in range(29):
    line_30 = text.getTextAtOffset(line_30, pyatspi.TEXT_BOUNDARY_LINE_START)[2]
text.setCaretOffset(line_30)
check(pump(2, lambda: text.caretOffset == line_30), "the caret can be put on line 30, which brings it into view")
subprocess.run([ROOMTOOL, "post", CHAT_FILE, "jiro", "二つ目"], check=True)
check(pump(10, lambda: transcript.childCount == 1), "a post while reading further down brings the mark")
mark = transcript.getChildAtIndex(0) if transcript.childCount == 1 else None
if check(mark is not None and mark.getRoleName() == "push button" and mark.name == "▲ 新着 1 行",
         "the mark is a push button named ▲ 新着 1 行: " + repr(mark and (mark.getRoleName(), mark.name))):
    action(mark, "Press")
    check(pump(5, lambda: transcript.childCount == 0), "pressing it goes to the top, and the mark goes")

# The settings dialog, from the menu.
action(find(app, named("menu item", "Seting")), "Press")
settings = None
if pump(5, lambda: find(app, shown("dialog", "VelodiVer2 -Setings")) is not None):
    settings = find(app, shown("dialog", "VelodiVer2 -Setings"))
if check(settings is not None, "Seting opens a dialog named VelodiVer2 -Setings"):
    fields = [find(settings, named("text", name)) for name in ("チャットファイル設定", "ハンドルネーム", "チャットログ設定")]
    check(all(f is not None for f in fields), "its fields are named after their groups")
    check(fields[1] is not None and fields[1].queryText().getText(0, -1) == "hana", "the handle name field reads hana")
    for button in ("OK", "Cancel"):
        check(find(settings, named("push button", button)) is not None, f"it has a push button {button}")
    action(find(settings, named("push button", "Cancel")), "Press")
    check(pump(5, lambda: find(app, shown("dialog", "VelodiVer2 -Setings")) is None), "Cancel closes it")

# The About box, from the menu.
action(find(app, named("menu item", "About")), "Press")
about = None
if pump(5, lambda: find(app, shown("dialog", "VelodiVer2 -About")) is not None):
    about = find(app, shown("dialog", "VelodiVer2 -About"))
if check(about is not None, "About opens a dialog named VelodiVer2 -About"):
    picture = find(about, lambda o: o.getRoleName() == "image")
    check(picture is not None and picture.name == "Velodi2 Version 2" and "LANで使えるシンプルなチャットソフト" in picture.description,
          "its picture is named and described: " + repr(picture and (picture.name, picture.description)))
    ok = find(about, named("push button", "OK"))
    if check(ok is not None, "its button is a push button named OK"):
        action(ok, "Press")
        check(pump(5, lambda: find(app, shown("dialog", "VelodiVer2 -About")) is None), "OK closes it")

# Exit: the program leaves the room, the last one out, so the chat file is reset to its banner.
action(find(app, named("menu item", "Exit")), "Press")
check(pump(10, lambda: chat_lines() == ["--Velodi2 ChatSystem--"]), "Exit leaves the room")
sys.exit(failures)
