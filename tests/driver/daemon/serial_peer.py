"""A serial application for the tuvaro end-to-end tests, driven line by line
on stdin; one reply line per command on stdout.

  open PATH BAUD BYTESIZE PARITY STOPBITS   -> ok | error TEXT
  set baudrate|bytesize|parity|stopbits|xonxoff V -> ok
  write HEX                                 -> ok N
  read N TIMEOUT                            -> HEX of what came
  recvpattern N TIMEOUT                     -> ok N | bad OFFSET | short N
  recvgaps N TIMEOUT                        -> ok N MS | bad OFFSET | short N: recvpattern in
                                               reads of 4 KiB (each may wait TIMEOUT), with
                                               the longest pause (ms) between two of them
  sendpattern N                             -> ok N
  flush in|out                              -> ok (tcflush of that side)
  close                                     -> ok
  lines                                     -> cts=N dsr=N ri=N cd=N (pyserial's view)
  miwait                                    -> started (a thread waits in TIOCMIWAIT for CTS)
  miwait?                                   -> waiting | woke | error TEXT
  latency N                                 -> for each of N 20-byte blocks read,
                                               the CLOCK_MONOTONIC time (ns) it came
"""
import fcntl
import sys
import termios
import threading
import time

import serial


def pattern(n, seed):
    return bytes(((i * 31) + (i >> 8) + seed) & 0xFF for i in range(n))


class LineWaiter:
    """TIOCMIWAIT for CTS in a thread of its own."""

    def __init__(self, fd):
        self.state = "waiting"
        self.tid = None
        self.thread = threading.Thread(target=self.run, args=(fd,), daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.state == "waiting" and not self.blocked():
            time.sleep(0.01)

    def run(self, fd):
        self.tid = threading.get_native_id()
        try:
            fcntl.ioctl(fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
            self.state = "woke"
        except OSError as e:
            self.state = "error %d" % e.errno

    def blocked(self):
        # In recvfrom/recvmsg (the request is with the driver) or ioctl.
        try:
            with open("/proc/self/task/%d/syscall" % self.tid) as f:
                return f.read().split()[0] in ("45", "47", "16")
        except (OSError, TypeError, IndexError):
            return False


def main():
    port = None
    waiter = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "open":
                port = serial.Serial(args[0], baudrate=int(args[1]), bytesize=int(args[2]),
                                     parity=args[3], stopbits=float(args[4]) if "." in args[4] else int(args[4]),
                                     timeout=1)
                reply = "ok"
            elif cmd == "set":
                value = args[1]
                setattr(port, args[0], value if args[0] == "parity" else float(value) if "." in value else int(value))
                reply = "ok"
            elif cmd == "write":
                data = bytes.fromhex(args[0]) if args else b""
                port.write(data)
                port.flush()
                reply = "ok %d" % len(data)
            elif cmd == "read":
                port.timeout = float(args[1])
                reply = port.read(int(args[0])).hex() or "-"
            elif cmd == "recvpattern":
                n = int(args[0])
                port.timeout = float(args[1])
                got = port.read(n)
                want = pattern(n, 1)
                if len(got) < n:
                    reply = "short %d" % len(got)
                elif got != want:
                    reply = "bad %d" % next(i for i in range(n) if got[i] != want[i])
                else:
                    reply = "ok %d" % n
            elif cmd == "recvgaps":
                n = int(args[0])
                port.timeout = float(args[1])
                got = bytearray()
                gap, last = 0.0, None
                while len(got) < n:
                    chunk = port.read(min(n - len(got), 4096))
                    if not chunk:
                        break
                    now = time.monotonic()
                    if last is not None:
                        gap = max(gap, now - last)
                    last = now
                    got += chunk
                want = pattern(len(got), 1)
                if got != want:
                    reply = "bad %d" % next(i for i in range(len(got)) if got[i] != want[i])
                elif len(got) < n:
                    reply = "short %d" % len(got)
                else:
                    reply = "ok %d %d" % (n, gap * 1000)
            elif cmd == "sendpattern":
                n = int(args[0])
                port.write(pattern(n, 2))
                port.flush()
                reply = "ok %d" % n
            elif cmd == "latency":
                port.timeout = 10
                for _ in range(int(args[0])):
                    got = port.read(20)
                    sys.stdout.write("%d %d\n" % (time.clock_gettime_ns(time.CLOCK_MONOTONIC), len(got)))
                    sys.stdout.flush()
                reply = "ok"
            elif cmd == "flush":
                if args[0] == "in":
                    port.reset_input_buffer()
                else:
                    port.reset_output_buffer()
                reply = "ok"
            elif cmd == "rs485":
                # RTS around each message, as a half-duplex program does.
                for _ in range(int(args[0])):
                    port.rts = True
                    port.write(b"hello")
                    port.flush()
                    port.rts = False
                reply = "ok"
            elif cmd == "termios":
                # What tcgetattr shows: data bits, parity, stop bits.
                cflag = termios.tcgetattr(port.fd)[2]
                size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
                parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
                reply = "%d%s%d" % (size, parity, 2 if cflag & termios.CSTOPB else 1)
            elif cmd == "lines":
                reply = "cts=%d dsr=%d ri=%d cd=%d" % (port.cts, port.dsr, port.ri, port.cd)
            elif cmd == "miwait":
                waiter = LineWaiter(port.fd)
                reply = "started"
            elif cmd == "miwait?":
                reply = waiter.state
            elif cmd == "close":
                port.close()
                port = None
                reply = "ok"
            else:
                reply = "error unknown command"
        except Exception as e:  # reported to the test, which fails on it
            reply = "error %s" % str(e).replace("\n", " ")
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
