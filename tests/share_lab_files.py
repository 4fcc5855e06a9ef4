"""Steps of the share lab that act on the shared folder from outside the program.

  share_lab_files.py race DIR_A DIR_B NAME ROUNDS [create|mkdir]
      ROUNDS times, two processes, one in DIR_A and one in DIR_B (two mounts of one folder),
      make NAME.K at the same moment: a file with an exclusive create (O_CREAT | O_EXCL), as
      the program makes its lock files, or a folder (mkdir). What was made is removed through
      DIR_A after each round. Prints "rounds=R one=N both=N neither=N", then a line for each
      round in which not exactly one process made it, with what each got.

  share_lab_files.py cut CHAT COUNT
      Removes the COUNT lines right above the last banner line of the chat file CHAT (the
      oldest of the conversation), keeping the banner and what lies below it, as a change made
      to the room by hand on the server. It takes the room's lock file (CHAT.lock, made with an
      exclusive create and holding who has it, as the program writes it), so that no copy's
      read-modify-write overlaps the change. Prints the lines removed (without CR), one a line.
"""
import errno
import os
import socket
import sys
import time

BANNER = b"--Velodi2 ChatSystem--"


def try_make(path, way):
    """What making path (an exclusive create, or a mkdir) gets: "made", "exists" or the error."""
    try:
        if way == "mkdir":
            os.mkdir(path)
        else:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
    except FileExistsError:
        return "exists"
    except OSError as e:
        return "error %s" % (errno.errorcode.get(e.errno, e.errno))
    return "made"


def race(dir_a, dir_b, name, rounds, way):
    counts = {"one": 0, "both": 0, "neither": 0}
    odd = []
    for k in range(1, rounds + 1):
        path = "%s.%d" % (name, k)
        # Both children wait on one pipe; a single write lets both go at once.
        go_r, go_w = os.pipe()
        children = []
        for folder in (dir_a, dir_b):
            out_r, out_w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(go_w)
                os.close(out_r)
                os.read(go_r, 1)
                got = try_make(os.path.join(folder, path), way)
                os.write(out_w, got.encode())
                os._exit(0)
            os.close(out_w)
            children.append((pid, out_r))
        os.close(go_r)
        time.sleep(0.05)  # both children are then waiting in their read
        os.write(go_w, b"gg")
        os.close(go_w)
        got = []
        for pid, out_r in children:
            with os.fdopen(out_r, "rb") as f:
                got.append(f.read().decode() or "no answer")
            os.waitpid(pid, 0)
        made = got.count("made")
        counts["one" if made == 1 else "both" if made == 2 else "neither"] += 1
        if made != 1:
            odd.append("round %d: %s, %s" % (k, got[0], got[1]))
        try:
            (os.rmdir if way == "mkdir" else os.unlink)(os.path.join(dir_a, path))
        except OSError:
            pass
    print("rounds=%d one=%d both=%d neither=%d" % (rounds, counts["one"], counts["both"], counts["neither"]))
    for line in odd:
        print(line)


def owner_text():
    """Who holds a lock file, as the program writes it: host name, process id, boot id, the
    process's start time (field 22 of its stat file), then a token of the take."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.readline().strip()
    with open("/proc/self/stat") as f:
        stat = f.read()
    started = stat[stat.rindex(")") + 1:].split()[19]
    return "%s\n%d\n%s\n%s\n0\n" % (socket.gethostname(), os.getpid(), boot, started)


def take_lock(lock_path, seconds):
    until = time.monotonic() + seconds
    while True:
        try:
            fd = os.open(lock_path, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW, 0o666)
        except FileExistsError:
            if time.monotonic() > until:
                sys.exit("the lock file %s stayed in the way" % lock_path)
            time.sleep(0.005)
            continue
        os.write(fd, owner_text().encode())
        os.close(fd)
        return


def cut(chat, count):
    lock_path = chat + ".lock"
    take_lock(lock_path, 60)
    try:
        with open(chat, "r+b") as f:
            data = f.read()
            lines = data.split(b"\r\n")
            at = max(i for i, line in enumerate(lines) if line == BANNER)
            if at < count:
                sys.exit("fewer than %d lines above the banner" % count)
            removed = lines[at - count:at]
            kept = b"\r\n".join(lines[:at - count] + lines[at:])
            f.seek(0)
            f.write(kept)
            f.truncate()
            f.flush()
            os.fsync(f.fileno())
    finally:
        os.unlink(lock_path)
    for line in removed:
        print(line.decode("utf-8", "replace"))


def main():
    if len(sys.argv) in (6, 7) and sys.argv[1] == "race" and sys.argv[6:] in ([], ["create"], ["mkdir"]):
        race(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), (sys.argv[6:] or ["create"])[0])
    elif len(sys.argv) == 4 and sys.argv[1] == "cut":
        cut(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
