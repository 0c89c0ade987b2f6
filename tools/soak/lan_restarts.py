"""The LAN-restart soak: six LAN channels on one connection, served by one
dispatcher as COM101..COM106 with an application holding each port open;
every PERIOD seconds the device restarts (connections closed, the port
refused for a second, then listened on again). After each restart every
channel must carry a marker both ways again (application -> device and
device -> application) within the reconnect limit. At the end kolvane is
stopped with Ctrl+C and must be gone within 5 s.

Started by scripts/soak (`scripts/soak lan-restarts MINUTES`), which made the
private KOLVANE_ROOT and removes whatever is left in it.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import serial

import soak
from soak import Control, note, wait_for

CHANNELS = [1, 2, 3, 4, 5, 6]
RECONNECT_LIMIT = 20.0  # s from the restart until every channel carried its markers
RESEND_AFTER = 3.0      # s without the marker: it is written again
STOP_LIMIT = 5.0


def proc_figures(pid):
    figures = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    figures["rss_kib"] = int(line.split()[1])
                elif line.startswith("Threads:"):
                    figures["threads"] = int(line.split()[1])
        figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        pass
    return figures


class Channel:
    def __init__(self, root, lan, ch):
        self.ch = ch
        self.lan = lan
        self.com = "COM%d" % (100 + ch)
        self.port = serial.Serial(os.path.join(root, "dev", self.com), 115200, timeout=0)
        self.up_seen = b""
        self.down_seen = b""
        self.resends = 0

    def _up_arrived(self, marker):
        reply = self.lan.cmd("take %d" % self.ch)
        if reply.startswith("OK"):
            self.up_seen = (self.up_seen + bytes.fromhex(reply[3:]))[-4096:]
        return marker in self.up_seen

    def _down_arrived(self, marker):
        data = self.port.read(4096)
        if data:
            self.down_seen = (self.down_seen + data)[-4096:]
        return marker in self.down_seen

    def round_trip(self, n, deadline):
        """Both markers of restart `n` through; False at the deadline."""
        up = b"<U%d.%d>" % (n, self.ch)
        down = "<D%d.%d>" % (n, self.ch)
        for marker, send, arrived in ((up, lambda: self.port.write(up),
                                       lambda: self._up_arrived(up)),
                                      (down.encode(), lambda: self.lan.ok("sendtext %d %s" % (self.ch, down)),
                                       lambda: self._down_arrived(down.encode()))):
            first = True
            while True:
                if time.monotonic() >= deadline or soak.stop.is_set():
                    return False
                if not first:
                    self.resends += 1
                first = False
                send()
                if wait_for(arrived, min(RESEND_AFTER, max(0.0, deadline - time.monotonic())), step=0.05):
                    break
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--period", type=float, default=30, help="seconds between restarts")
    ap.add_argument("--refuse-ms", type=int, default=1000, help="how long each restart refuses connections")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    soak.stop_on_signals()

    env = dict(os.environ, KOLVANE_ROOT=args.root)
    procs = {}

    def register(pid, name):
        with open(os.path.join(args.root, "soak.pids"), "a") as f:
            f.write("%d %s\n" % (pid, name))

    def spawn(name, argv):
        out = open(os.path.join(args.out, name + ".out"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)
        procs[name] = p
        register(p.pid, name)
        return p

    lan = Control(os.path.join(args.root, "run/lansim/control"))
    log = os.path.join(args.out, "kolvane.log")
    channels = []
    times, clients_times, failures = [], [], []
    stop_s = None
    start_figs = end_figs = {}
    tuvaro = None
    rc = 2
    try:
        note("KOLVANE_ROOT=%s, results in %s, %g minutes, a restart every %g s"
             % (args.root, args.out, args.minutes, args.period))
        spawn("lansim", [os.path.join(args.bin, "lansim"), "--channels", ",".join(map(str, CHANNELS)),
                         "--heartbeat", "500"])
        if not wait_for(lambda: lan.cmd("ping") == "OK lansim", 20):
            raise RuntimeError("lansim did not answer")
        lan_port = lan.cmd("port").split()[1]
        service = "".join("%d=COM%d\n" % (ch, 100 + ch) for ch in CHANNELS)
        sections = "".join("[%d]\nserver=127.0.0.1:%s\ncreate_always=1\nsettings=channel=%d;heartbeat=500;encrypt=0\n"
                           % (ch, lan_port, ch) for ch in CHANNELS)
        ini = os.path.join(args.root, "kolvane.ini")
        with open(ini, "w") as f:
            f.write("[kolvane]\nlogfile=%s\nlog_level=3\nmax_log_size=50000000\nlogoptions=flush\n%s\n%s"
                    % (log, service, sections))
        spawn("kolvane", [os.path.join(args.bin, "kolvane"), "-console", "-conf", ini])
        if not wait_for(lambda: soak._has(log, "is running."), 60):
            raise RuntimeError("kolvane did not start; see %s" % log)
        lock = os.path.join(args.root, "run/tuvaro.lock")
        if not wait_for(lambda: soak._pid_in(lock) is not None, 20):
            raise RuntimeError("no tuvaro pid in %s" % lock)
        tuvaro = soak._pid_in(lock)
        register(tuvaro, "tuvaro")
        if not wait_for(lambda: lan.cmd("clients") == "OK 1", 30):
            raise RuntimeError("kolvane did not connect to lansim")
        channels = [Channel(args.root, lan, ch) for ch in CHANNELS]
        for c in channels:
            if not c.round_trip(0, time.monotonic() + RECONNECT_LIMIT):
                raise RuntimeError("%s carried nothing before the first restart" % c.com)
        kpid = procs["kolvane"].pid
        start_figs = proc_figures(kpid)
        note("kolvane pid %d, tuvaro pid %d, COM101-106 on LAN channels 1-6; kolvane %s"
             % (kpid, tuvaro, start_figs))

        started = time.monotonic()
        deadline = started + args.minutes * 60
        n = 0
        while not soak.stop.is_set() and time.monotonic() + args.period <= deadline + 1:
            if soak.stop.wait(max(0.0, started + (n + 1) * args.period - time.monotonic())):
                break
            n += 1
            began = time.monotonic()
            if not lan.ok("restart %d" % args.refuse_ms):
                failures.append("restart %d: lansim refused the command" % n)
                break
            limit = began + RECONNECT_LIMIT
            if wait_for(lambda: lan.cmd("clients") == "OK 1", max(0.0, limit - time.monotonic()), step=0.02):
                clients_times.append(time.monotonic() - began)
            bad = [c.com for c in channels if not c.round_trip(n, limit)]
            if soak.stop.is_set():
                break
            if bad:
                failures.append("restart %d (t=%.0f s): no round trip within %.0f s on %s"
                                % (n, began - started, RECONNECT_LIMIT, ", ".join(bad)))
            else:
                times.append(time.monotonic() - began)
            if procs["kolvane"].poll() is not None:
                failures.append("kolvane ended after restart %d" % n)
                break
            if n % 4 == 0:
                note("%d restarts, %d reconnected on every channel; last %.2f s" % (n, len(times), times[-1] if times else -1))
        end_figs = proc_figures(kpid)
        for c in channels:
            c.port.close()
        p = procs["kolvane"]
        t = time.monotonic()
        p.send_signal(signal.SIGINT)
        try:
            p.wait(60)
            stop_s = time.monotonic() - t
        except subprocess.TimeoutExpired:
            failures.append("kolvane did not stop within 60 s after Ctrl+C; killed")
            p.kill()
            p.wait()
        if stop_s is not None and stop_s > STOP_LIMIT:
            failures.append("kolvane took %.2f s to stop (limit %.0f s)" % (stop_s, STOP_LIMIT))

        with open(log, "rb") as f:
            text = f.read().decode(errors="replace").splitlines()
        not_stopped = [line for line in text if "did not stop" in line]
        errors = [line for line in text if " ERROR " in line or "[ERROR]" in line]
        if not_stopped:
            failures.append("%d 'did not stop' line(s) in the log" % len(not_stopped))
        out = []
        say = out.append
        say("")
        say("=== LAN-restart soak: %.1f minutes, %d channels on one connection, a restart every %g s"
            " (refused %d ms)%s" % ((time.monotonic() - started) / 60, len(CHANNELS), args.period, args.refuse_ms,
                                    " (INTERRUPTED)" if soak.interrupted.is_set() else ""))
        say("restarts: %d, reconnected with a round trip on every channel: %d" % (n, len(times)))
        if times:
            say("restart -> every channel both ways: min %.2f s, median %.2f s, max %.2f s"
                % (min(times), statistics.median(times), max(times)))
        if clients_times:
            say("restart -> connection accepted: min %.2f s, median %.2f s, max %.2f s"
                % (min(clients_times), statistics.median(clients_times), max(clients_times)))
        say("markers written again (not through within %.0f s): %d" % (RESEND_AFTER, sum(c.resends for c in channels)))
        say("stop after Ctrl+C: %s (limit %.0f s)" % ("%.2f s" % stop_s if stop_s is not None else "NOT STOPPED",
                                                     STOP_LIMIT))
        say("kolvane before the first restart %s, after the last %s" % (start_figs, end_figs))
        say("kolvane log: %d ERROR line(s), %d 'did not stop' line(s) (%s)" % (len(errors), len(not_stopped), log))
        for line in (not_stopped + errors)[:6]:
            say("  " + line)
        for f in failures[:20]:
            say("problem: " + f)
        say("soak: %s" % ("FAILED" if failures else "interrupted" if soak.interrupted.is_set() else "passed"))
        text = "\n".join(out) + "\n"
        sys.stdout.write(text)
        with open(os.path.join(args.out, "summary.txt"), "w") as f:
            f.write(text)
        rc = 1 if failures else (130 if soak.interrupted.is_set() else 0)
    except RuntimeError as e:
        note("set-up failed: %s" % e)
    finally:
        soak.stop.set()
        for c in channels:
            if c.port.is_open:
                c.port.close()
        p = procs.get("kolvane")
        if p and p.poll() is None:
            p.kill()
            p.wait()
        if tuvaro:
            soak._end(tuvaro)
        soak.end_child(procs.get("lansim"))
    return rc


if __name__ == "__main__":
    sys.exit(main())
