"""A member of the group dialout who tries to exhaust tuvaro's side door.

Usage (as root; it drops to `uid` with the group dialout first):
  sidedoor_flood.py SOCKET SLAVE UID GID IDLE WAITS MAJOR WAIT_CODE COUNTERS_CODE

The side door takes only a caller that holds the port's slave open, so the
flood opens SLAVE before it drops root (the port is exclusive while an
application holds it) and passes it with its Hello, as the holder would.

On one connection that said Hello it asks WAITS line waits, reading replies
whenever the socket is full, then it opens IDLE connections that never say
Hello. It prints "waits=<sent> refused=<n> other=<n> pending=<n>", then
"idle=<connected>" and keeps everything open. Commands on stdin:
  closed   -> closed=<idle connections the daemon has closed>
  quit     -> exits
"""
import errno
import os
import resource
import select
import socket
import struct
import sys
import time

path, slave = sys.argv[1], sys.argv[2]
uid, gid, idle_n, waits_n, major, code, counters_code = map(int, sys.argv[3:10])
slave_fd = os.open(slave, os.O_RDWR | os.O_NOCTTY)
resource.setrlimit(resource.RLIMIT_NOFILE, (idle_n + 256, idle_n + 256))
os.setgroups([gid])
os.setgid(gid)
os.setuid(uid)

MAGIC, VERSION = 0x5053564B, 1
HEADER = struct.Struct("<QIIIIIIQ")
REPLY = struct.Struct("<QII")
STATUS_INSUFFICIENT_RESOURCES = 0xC000009A


def connect(blocking):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.setblocking(blocking)
    deadline = time.monotonic() + 5
    while True:
        try:
            s.connect(path)
            return s
        except BlockingIOError:  # the backlog is full
            if time.monotonic() > deadline:
                s.close()
                return None
            time.sleep(0.001)
        except OSError:
            s.close()
            return None


door = connect(True)
socket.send_fds(door, [struct.pack("<II", MAGIC, VERSION)], [slave_fd])
magic, version, status = struct.unpack("<III", door.recv(64))
assert status == 0, hex(status)
door.setblocking(False)
sent = refused = other = 0
marker_seen = False
MARKER = 1 << 62
mask = struct.pack("<I", 0x10)  # CTS, which never changes here


def drain():
    global refused, other, marker_seen
    while True:
        try:
            m = door.recv(4096)
        except BlockingIOError:
            return
        if not m:
            raise SystemExit("the daemon closed the side door")
        rid, st, _ = REPLY.unpack_from(m)
        if rid == MARKER:
            marker_seen = True
        elif st == STATUS_INSUFFICIENT_RESOURCES:
            refused += 1
        else:
            other += 1


while sent < waits_n:
    msg = HEADER.pack(sent + 1, major, code, 0, 4, 16, 0, 0) + mask
    try:
        door.send(msg)
        sent += 1
    except BlockingIOError:
        drain()
        select.select([door], [door], [], 1)
# Side requests are answered in order: the counters' answer comes after
# every wait has been stored or refused.
door.setblocking(True)
door.send(HEADER.pack(MARKER, major, counters_code, 0, 0, 16, 0, 0))
door.setblocking(False)
deadline = time.monotonic() + 60
while not marker_seen and time.monotonic() < deadline:
    select.select([door], [], [], 1)
    drain()
print("waits=%d refused=%d other=%d pending=%d" % (sent, refused, other, sent - refused - other), flush=True)

idle = [s for s in (connect(False) for _ in range(idle_n)) if s is not None]
print("idle=%d" % len(idle), flush=True)

for line in sys.stdin:
    line = line.strip()
    if line == "closed":
        n = 0
        for s in idle:
            try:
                n += s.recv(16) == b""
            except BlockingIOError:
                pass
            except OSError:
                n += 1
        print("closed=%d" % n, flush=True)
    elif line == "quit":
        break
