"""A serial application of the soak run (pyserial): checks every record that
arrives on its port and, when it has a transmit stream, writes records at a
steady rate. Driven by the orchestrator, one command per line on stdin:

  open          -> ok            open the port (115200 8N1)
  close         -> ok            close it (records still to write are kept)
  tx on|off     -> ok NEXT       start/stop making records; NEXT: first number not yet made
  status        -> ok rx_next=N rx_bytes=N rx_records=N tolerated=N tx_next=N tx_written=N tx_pending=N open=0|1
  quit          -> ok

and reports on stdout, as they happen, lines starting with "ev ":
  ev gap FIRST LAST | ev corrupt SEQ NBYTES | ev reorder SEQ EXPECTED | ev stray NBYTES | ev error TEXT

usage: soak_app.py PORT RX_TAG|- RX_FRAMING_HEX|- TX_TAG|- TX_BYTES_PER_S
"""
import errno
import os
import select
import sys
import time

import serial

import records


def main():
    path, rx_tag, framing, tx_tag, tx_rate = sys.argv[1:6]
    checker = records.Checker(rx_tag, bytes.fromhex(framing) if framing != "-" else b"") if rx_tag != "-" else None
    tx_tag = tx_tag.encode() if tx_tag != "-" else None
    tx_rate = float(tx_rate)
    port = None
    tx_on = False
    tx_next = 0
    tx_written = 0
    tx_made = 0.0          # bytes made since tx went on
    tx_since = 0.0
    pending = bytearray()  # made, not yet taken by the port
    stdin_buf = b""
    out = sys.stdout

    def say(line):
        out.write(line + "\n")
        out.flush()

    def report():
        if checker:
            for ev in checker.events:
                say("ev " + " ".join(str(x) for x in ev))
            checker.events.clear()

    while True:
        rlist = [sys.stdin.fileno()]
        wlist = []
        if port is not None:
            rlist.append(port.fd)
            if pending:
                wlist.append(port.fd)
        r, w, _ = select.select(rlist, wlist, [], 0.05)
        if port is not None and port.fd in r:
            try:
                data = port.read(max(1, port.in_waiting))
            except (serial.SerialException, OSError) as e:
                say("ev error read: %s" % e)
                data = b""
                time.sleep(0.1)  # a hung-up port stays readable; do not spin on it
            if data and checker:
                checker.feed(data)
                report()
        if tx_on and port is not None:
            now = time.monotonic()
            while tx_made < (now - tx_since) * tx_rate:
                rec = records.record(tx_tag, tx_next)
                tx_next += 1
                tx_made += len(rec)
                pending += rec
        if port is not None and pending and (port.fd in w or not wlist):
            try:
                n = os.write(port.fd, pending)
                del pending[:n]
                tx_written += n
            except BlockingIOError:
                pass
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    say("ev error write: %s" % e)
                    time.sleep(0.1)
        if sys.stdin.fileno() not in r:
            continue
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            break
        stdin_buf += chunk
        while b"\n" in stdin_buf:
            line, stdin_buf = stdin_buf.split(b"\n", 1)
            words = line.decode().split()
            if not words:
                continue
            cmd = words[0]
            try:
                if cmd == "open":
                    port = serial.Serial(path, 115200, timeout=0)
                    if checker:
                        checker.tolerate()
                    say("ok")
                elif cmd == "close":
                    if port is not None:
                        port.close()
                        port = None
                    if checker:
                        checker.flush()
                        report()
                    say("ok")
                elif cmd == "tx":
                    tx_on = words[1] == "on" and tx_tag is not None
                    tx_made, tx_since = 0.0, time.monotonic()
                    say("ok %d" % tx_next)
                elif cmd == "status":
                    say("ok rx_next=%d rx_bytes=%d rx_records=%d tolerated=%d tx_next=%d tx_written=%d "
                        "tx_pending=%d open=%d" % (
                            checker.expected if checker else 0, checker.intact_bytes if checker else 0,
                            checker.records if checker else 0, checker.tolerated if checker else 0,
                            tx_next, tx_written, len(pending), port is not None))
                elif cmd == "quit":
                    if port is not None:
                        port.close()
                    say("ok")
                    return
                else:
                    say("error unknown command " + cmd)
            except (serial.SerialException, OSError, IndexError) as e:
                say("error %s" % e)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
