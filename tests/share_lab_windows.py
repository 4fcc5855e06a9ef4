"""A copy of the program as it runs on Windows, for the share lab: it reaches the room over real
SMB with Samba's own client library and keeps other copies out only by the sharing modes of its
opens, as the Windows program does. A probe opens the file sharing read and write, a load opens
it sharing read, a save creates or overwrites it sharing nothing. A post is a load and then a
save, with no hold between them; a sharing violation fails the post, as the error box would.

  share_lab_windows.py SERVER SHARE FILE HANDLE POSTS INTERVAL_MS UNTIL

The user name and password come from the environment (LAB_SMB_USER, LAB_SMB_PASSWORD), and so
does the client's configuration file (LAB_SMB_CONF), which the library must have loaded. Prints
"failed K: ERROR" for a post that failed, "posted" once the posts are done, then goes on ticking
(a probe and a load) until the file UNTIL exists, and prints "posts=N failed=F".
"""
import os
import sys
import time

from samba import credentials, param
from samba.samba3 import libsmb_samba_internal as libsmb
from samba.samba3 import param as s3param

FILE_GENERIC_READ = 0x120089
FILE_GENERIC_WRITE = 0x120116
FILE_SHARE_NONE = 0
FILE_SHARE_READ = 1
FILE_SHARE_WRITE = 2
FILE_OPEN = 1
FILE_OVERWRITE_IF = 5
CHUNK = 65536


def file_form(data):
    """The lines of data (CR LF, a lone CR or a lone LF end a line, a NUL ends the text), each
    followed by CR LF: the text a load and a save make of a file."""
    data = data.split(b"\0", 1)[0]
    return b"".join(line + b"\r\n" for line in data.splitlines())


class Copy:
    def __init__(self, server, share, name):
        # The connection takes its settings from the library's own global configuration.
        s3param.get_context().load(os.environ["LAB_SMB_CONF"])
        lp = param.LoadParm(os.environ["LAB_SMB_CONF"])
        creds = credentials.Credentials()
        creds.guess(lp)
        creds.set_username(os.environ["LAB_SMB_USER"])
        creds.set_password(os.environ["LAB_SMB_PASSWORD"])
        self.conn = libsmb.Conn(server, share, lp, creds)
        self.name = name

    def probe(self):
        f = self.conn.create(self.name, DesiredAccess=FILE_GENERIC_READ,
                             ShareAccess=FILE_SHARE_READ | FILE_SHARE_WRITE, CreateDisposition=FILE_OPEN)
        self.conn.close(f)

    def load(self):
        f = self.conn.create(self.name, DesiredAccess=FILE_GENERIC_READ, ShareAccess=FILE_SHARE_READ,
                             CreateDisposition=FILE_OPEN)
        try:
            data = b""
            while True:
                part = self.conn.read(f, len(data), CHUNK)
                data += part
                if len(part) < CHUNK:
                    return data
        finally:
            self.conn.close(f)

    def save(self, data):
        f = self.conn.create(self.name, DesiredAccess=FILE_GENERIC_WRITE, ShareAccess=FILE_SHARE_NONE,
                             CreateDisposition=FILE_OVERWRITE_IF)
        try:
            self.conn.write(f, data, 0)
        finally:
            self.conn.close(f)


def main():
    server, share, name, handle, posts, interval_ms, until = sys.argv[1:8]
    posts = int(posts)
    interval = int(interval_ms) / 1000.0
    copy = Copy(server, share, name)
    failed = 0
    for k in range(1, posts + 1):
        try:
            transcript = file_form(copy.load())
            copy.save(b"%s >line %d\r\n" % (handle.encode(), k) + transcript + b"\r\n")
        except Exception as e:  # a sharing violation, as any error box
            failed += 1
            print("failed %d: %s" % (k, e), flush=True)
        time.sleep(interval)
        try:
            copy.probe()
            copy.load()
        except Exception:
            pass
    print("posted", flush=True)
    while not os.path.exists(until):
        time.sleep(interval)
        try:
            copy.probe()
            copy.load()
        except Exception:
            pass
    print("posts=%d failed=%d" % (posts, failed), flush=True)


if __name__ == "__main__":
    main()
