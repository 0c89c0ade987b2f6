"""The soak run: 16 ports on one dispatcher for a given time, every byte
checked end to end, the daemons' resources sampled every ten seconds.

Started by scripts/soak, which made the private KOLVANE_ROOT and removes
whatever is left in it. Here: hidsim with six adapters, two Newland and two
Xenon scanners; lansim with six channels; kolvane -console serving them as
COM101..COM116 (it starts tuvaro); one pyserial application per port
(soak_app.py). Device data is sent by this program through the simulators'
control sockets, application data is collected there. Some HID devices are
unplugged and plugged again, some applications close and reopen their port,
on a schedule: what is lost in those windows is counted apart from what is
lost while the application reads (which must be nothing).
"""
import argparse
import collections
import csv
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import records

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
TICK = 0.1
SAMPLE_PERIOD = 10.0
FRAMING = {"adapter": "", "newland": "0203", "xenon": "02035d", "lan": ""}
IDS = {"adapter": ("0x2f4a", "0x0001", ""), "newland": ("0x1eab", "0x1d06", "newland_bg"),
       "xenon": ("0x0c2e", "0x0b61", "xenon_bg")}

stop = threading.Event()
interrupted = threading.Event()
t0 = time.monotonic()


def note(text):
    sys.stdout.write("soak: [%6.0f s] %s\n" % (time.monotonic() - t0, text))
    sys.stdout.flush()


def wait_for(cond, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        if cond():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


class Control:
    """A simulator's control socket: one command line, one reply line."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.sock = None
        self.buf = b""

    def connect(self):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(self.path)
            self.sock = s
            return True
        except OSError:
            return False

    def cmd(self, line):
        with self.lock:
            if self.sock is None and not self.connect():
                return "ERR no control socket"
            try:
                self.sock.sendall(line.encode() + b"\n")
                while b"\n" not in self.buf:
                    chunk = self.sock.recv(1 << 20)
                    if not chunk:
                        raise OSError("closed")
                    self.buf += chunk
            except OSError as e:
                self.sock.close()
                self.sock, self.buf = None, b""
                return "ERR %s" % e
            reply, self.buf = self.buf.split(b"\n", 1)
            return reply.decode()

    def ok(self, line):
        return self.cmd(line).startswith("OK")


class LogWatch(threading.Thread):
    """Follows kolvane's log (across rotation): counts each port's purge
    lines and keeps the warnings and errors."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.cond = threading.Condition()
        self.purges = collections.Counter()
        self.raised = collections.Counter()   # "Event MCL: RTS, DTR" lines by port
        self.started = collections.Counter()  # devices started after their arrival, by path
        self.arriving = None
        self.levels = collections.Counter()
        self.firsts = collections.defaultdict(list)
        self.seen = set()
        self.done = threading.Event()

    def counts(self, port):
        with self.cond:
            return self.purges[port], self.raised[port]

    def wait(self, cond, timeout):
        with self.cond:
            return self.cond.wait_for(cond, timeout)

    def _line(self, line):
        if "VSP[" in line and ("VSP_EVENT_PURGE_RX" in line or "Event MCL: RTS, DTR" in line):
            port = line.split("VSP[", 1)[1].split("]", 1)[0]
            with self.cond:
                (self.purges if "PURGE" in line else self.raised)[port] += 1
                self.cond.notify_all()
        elif "ARRIVAL : DevPath " in line:
            self.arriving = line.split("ARRIVAL : DevPath ", 1)[1].strip()
        elif "start_device() :Device started" in line and self.arriving:
            with self.cond:
                self.started[self.arriving] += 1
                self.arriving = None
                self.cond.notify_all()
        for level in ("ERROR", "WARN"):
            if "] %s" % level in line[:40]:
                self.levels[level] += 1
                # One example of each kind: the same text on another port is not shown again.
                key = "".join("N" if c.isdigit() else c for c in line[26:])
                if len(self.firsts[level]) < 12 and key not in self.seen:
                    self.seen.add(key)
                    self.firsts[level].append(line.rstrip())
        if "No frame of channel" in line:
            self.levels["silent"] += 1
        if "byte(s) dropped" in line:
            self.levels["dropped"] += 1
            if len(self.firsts["dropped"]) < 12:
                self.firsts["dropped"].append(line.rstrip())

    def run(self):
        f, ino, rest = None, None, b""
        while True:
            finishing = self.done.is_set()
            if f is None:
                try:
                    f = open(self.path, "rb")
                    ino = os.fstat(f.fileno()).st_ino
                except OSError:
                    f = None
            if f is not None:
                data = f.read()
                if data:
                    rest += data
                    *lines, rest = rest.split(b"\n")
                    for line in lines:
                        self._line(line.decode(errors="replace"))
                else:
                    try:
                        if os.stat(self.path).st_ino != ino:  # rotated: the old file is read to its end
                            f.close()
                            f = None
                            continue
                    except OSError:
                        pass
            if finishing:
                return
            time.sleep(0.05)


class Stream:
    """One direction of one port: its tag, what was sent (for the sender's
    side) and the deliberate windows in sequence numbers [start, end)."""

    def __init__(self, tag):
        self.tag = tag.encode()
        self.next = 0
        self.windows = []
        self.lost_reading = 0
        self.lost_window = 0
        self.corrupt = 0
        self.reordered = 0
        self.stray = 0
        self.problems = []

    def begin_window(self, seq):
        self.windows.append([seq, None])

    def end_window(self, seq):
        self.windows[-1][1] = seq

    def in_window(self, seq):
        return any(a <= seq and (b is None or seq < b) for a, b in self.windows)

    def owed(self, arrived_next, sent_next):
        """Everything up to `sent_next` arrived, or what did not lies in a window."""
        return arrived_next >= 0 and all(self.in_window(s) for s in range(arrived_next, sent_next))

    def lost(self, first, last):
        for s in range(first, last + 1):
            n = records.record_len(self.tag, s)
            if self.in_window(s):
                self.lost_window += n
            else:
                self.lost_reading += n
                if len(self.problems) < 20:
                    self.problems.append("record %d (%d bytes) lost while reading" % (s, n))

    def event(self, ev):
        kind = ev[0]
        if kind == "gap":
            self.lost(int(ev[1]), int(ev[2]))
        elif kind == "corrupt":
            seq = int(ev[1])
            if seq < 0 or not self.in_window(seq):
                self.corrupt += 1
                self.problems.append("corrupt record %d (%s bytes)" % (seq, ev[2]))
        elif kind == "reorder":
            self.reordered += 1
            self.problems.append("record %s after %s (out of order or twice)" % (ev[1], int(ev[2]) - 1))
        elif kind == "stray":
            self.stray += int(ev[1])
            self.problems.append("%s bytes outside any record" % ev[1])


class App:
    """A soak_app.py process and its line protocol."""

    def __init__(self, path, rx_tag, framing, tx_tag, rate, on_event, errfile, register):
        self.proc = subprocess.Popen(
            [PY, os.path.join(HERE, "soak_app.py"), path, rx_tag or "-", framing or "-", tx_tag or "-", str(rate)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errfile, start_new_session=True)
        register(self.proc.pid, "soak_app.py")
        self.replies = queue.Queue()
        self.on_event = on_event
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").strip()
            if line.startswith("ev "):
                self.on_event(line[3:].split())
            else:
                self.replies.put(line)
        self.replies.put("error application ended")

    def cmd(self, line, timeout=30):
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except OSError as e:
            return "error %s" % e
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return "error no reply to " + line

    def status(self):
        reply = self.cmd("status")
        if not reply.startswith("ok "):
            return {}
        return {k: int(v) for k, v in (w.split("=") for w in reply[3:].split())}

    def quit(self):
        self.cmd("quit", timeout=10)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Port(threading.Thread):
    """One virtual port: its device, its application, its schedule."""

    def __init__(self, run, index, kind, cycle):
        super().__init__(daemon=True, name="COM%d" % (101 + index))
        self.run_ = run
        self.index = index
        self.kind = kind
        self.cycle = cycle  # None, "close" or "unplug"
        self.com = "COM%d" % (101 + index)
        letter = "abcdefghijklmnop"[index]
        self.d2a = Stream("D" + letter)
        self.a2d = Stream("U" + letter) if kind in ("adapter", "lan") else None
        self.collector = records.Checker(self.a2d.tag) if self.a2d else None
        self.channel = index - 9 if kind == "lan" else None
        self.serial = None
        self.node = None
        self.rate = run.rate if kind in ("adapter", "lan") else run.scan_rate
        self.sending = True
        self.send_made = 0.0
        self.send_since = time.monotonic()
        self.next_collect = 0.0
        self.app = None
        self.app_events = queue.Queue()
        self.d2a_moved = 0
        self.cycles_done = 0
        self.window_time = 0.0
        self.failures = []
        self.final = {}

    # ---- the device side ----------------------------------------------------
    def sim(self):
        return self.run_.lan if self.kind == "lan" else self.run_.hid

    def send_due(self):
        if not self.sending:
            return
        if self.kind != "lan" and self.node is None:
            self.set_sending(True)  # nothing piles up while the device is away
            return
        now = time.monotonic()
        budget = (now - self.send_since) * self.rate - self.send_made
        seqs = []
        while budget > 0 and len(seqs) < 40:
            n = records.record_len(self.d2a.tag, self.d2a.next + len(seqs))
            seqs.append(self.d2a.next + len(seqs))
            budget -= n
        if not seqs:
            return
        recs = [records.record(self.d2a.tag, s) for s in seqs]
        if self.kind == "adapter":
            ok = [self.run_.hid.ok("adapter-data %s %s" % (self.node, b"".join(recs).hex()))] * len(recs)
        elif self.kind == "lan":
            ok = [self.run_.lan.ok("send %d %s" % (self.channel, b"".join(recs).hex()))] * len(recs)
        else:
            ok = []
            for r in recs:
                data = b"[" + r + b"]" if self.kind == "newland" else b"\x02]" + r + b"\x03"
                ok.append(self.run_.hid.ok("scan %s %s" % (self.node, data.hex())))
                if not ok[-1]:
                    break
        for r, good in zip(recs, ok):
            if not good:
                break  # not sent: the same number goes again later
            self.d2a.next += 1
            self.send_made += len(r)

    def collect(self):
        if not self.a2d or time.monotonic() < self.next_collect:
            return
        self.next_collect = time.monotonic() + 0.5
        if self.kind == "lan":
            while True:
                reply = self.run_.lan.cmd("take %d" % self.channel)
                if not reply.startswith("OK"):
                    return
                data = bytes.fromhex(reply[3:])
                if data:
                    self.collector.feed(data)
                if len(data) < 32768:
                    break
        else:
            if self.node is None:
                return
            reply = self.run_.hid.cmd("outputs %s" % self.node)
            if not reply.startswith("OK"):
                return
            data = bytearray()
            for word in reply.split()[2:]:
                rep = bytes.fromhex(word)
                if len(rep) >= 3:
                    data += rep[3:3 + min(rep[2], len(rep) - 3)]
            if data:
                self.collector.feed(bytes(data))
        for ev in self.collector.events:
            self.a2d.event([str(x) for x in ev])
        self.collector.events.clear()

    def state(self, key):
        for w in self.run_.hid.cmd("state %s" % self.node).split():
            if w.startswith(key + "="):
                return w.split("=", 1)[1]
        return None

    def lan_stat(self, key):
        for w in self.run_.lan.cmd("stats %d" % self.channel).split():
            if w.startswith(key + "="):
                return w.split("=", 1)[1]
        return None

    # ---- the loop -----------------------------------------------------------
    def pump(self, seconds=None, until=None, timeout=None):
        """Keeps data going both ways for `seconds`, or until `until()` holds
        (False after `timeout`)."""
        deadline = time.monotonic() + (seconds if seconds is not None else timeout)
        while True:
            self.send_due()
            self.collect()
            while not self.app_events.empty():
                self.d2a.event(self.app_events.get())
            if until is not None and until():
                return True
            if time.monotonic() >= deadline or (stop.is_set() and until is None):
                return until is None
            stop.wait(TICK) if until is None else time.sleep(TICK)

    def set_sending(self, on):
        self.sending = on
        self.send_made, self.send_since = 0.0, time.monotonic()

    def app_rx_next(self):
        return self.app.status().get("rx_next", -1)

    def quiesce(self, timeout):
        """Stops both senders and waits until everything sent has arrived."""
        self.set_sending(False)
        tx_next = None
        if self.a2d:
            reply = self.app.cmd("tx off")
            tx_next = int(reply.split()[1]) if reply.startswith("ok ") else None
            if tx_next is not None:
                self.a2d.next = tx_next
        # Records of a window that ended the stream have nothing after them
        # to show they are gone: those are not waited for.
        done = self.pump(until=lambda: self.d2a.owed(self.app_rx_next(), self.d2a.next) and
                         (tx_next is None or self.a2d.owed(self.collector.expected, tx_next)), timeout=timeout)
        if not done:
            st = self.app.status()
            self.failures.append("t=%.0fs: not everything arrived within %d s "
                                 "(device->app %s of %d, app->device %s of %s)"
                                 % (time.monotonic() - t0, timeout, st.get("rx_next"), self.d2a.next,
                                    self.collector.expected if self.collector else "-", tx_next))
        return done

    def resume(self):
        self.set_sending(True)
        if self.a2d:
            self.app.cmd("tx on")

    def open_app(self):
        """Opens the application's port; returns once the dispatcher saw its purge (two lines per purge)."""
        logw = self.run_.logw
        before = logw.counts(self.com)[0]
        reply = self.app.cmd("open")
        if reply != "ok":
            self.failures.append("t=%.0fs: open failed: %s" % (time.monotonic() - t0, reply))
            return False
        if not logw.wait(lambda: logw.purges[self.com] >= before + 2, 20):
            self.failures.append("t=%.0fs: no VSP_EVENT_PURGE_RX after the open" % (time.monotonic() - t0))
            return False
        return self.wait_lines()

    def wait_lines(self):
        """DTR and RTS of the application have reached the device."""
        if self.kind == "adapter":
            ok = wait_for(lambda: self.state("dtr") == "1" and self.state("rts") == "1", 20)
        elif self.kind == "lan":
            ok = wait_for(lambda: self.lan_stat("dtr") == "1" and self.lan_stat("rts") == "1", 20)
        else:
            ok = wait_for(lambda: (self.state("open") or "0") != "0", 20)
        if not ok:
            self.failures.append("t=%.0fs: the device did not get DTR/RTS (or was not opened)"
                                 % (time.monotonic() - t0))
        return ok

    def close_cycle(self):
        self.quiesce(60)
        began = time.monotonic()
        self.d2a.begin_window(self.d2a.next)
        self.app.cmd("close")
        self.set_sending(True)  # device data goes on while nobody reads: the window's loss
        self.pump(seconds=self.run_.window)
        self.open_app()
        self.d2a.end_window(self.d2a.next)
        if self.a2d:
            self.app.cmd("tx on")
        self.window_time += time.monotonic() - began

    def unplug_cycle(self):
        self.quiesce(60)
        began = time.monotonic()
        self.d2a.begin_window(self.d2a.next)
        if self.a2d:
            reply = self.app.cmd("tx on")  # the application writes on while the device is away
            self.a2d.begin_window(int(reply.split()[1]))
            self.collector.tolerate()
        self.set_sending(True)
        if not self.run_.hid.ok("unplug %s" % self.node):
            self.failures.append("t=%.0fs: unplug %s failed" % (time.monotonic() - t0, self.node))
        self.node = None
        self.pump(seconds=self.run_.window)
        logw = self.run_.logw
        raised = logw.counts(self.com)[1]
        with logw.cond:
            started_before = collections.Counter(logw.started)
        reply = self.run_.hid.cmd("plug %s serial=%s" % (self.kind, self.serial))
        if reply.startswith("OK "):
            self.node = reply[3:]
            path = os.path.join(self.run_.root, "dev", self.node)
            # Served again: the device's worker started and took the application's DTR and RTS.
            if not logw.wait(lambda: logw.started[path] > started_before[path] and
                             logw.raised[self.com] > raised, 20):
                self.failures.append("t=%.0fs: %s not started again (or DTR/RTS not applied) within 20 s"
                                     % (time.monotonic() - t0, path))
            self.wait_lines()
        else:
            self.failures.append("t=%.0fs: plug failed: %s" % (time.monotonic() - t0, reply))
        self.d2a.end_window(self.d2a.next)
        if self.a2d:
            self.a2d.end_window(self.app.status().get("tx_next", 0))
        self.window_time += time.monotonic() - began

    def on_app_event(self, words):
        if words[0] == "error":
            if len(self.failures) < 50:
                self.failures.append("t=%.0fs: application: %s" % (time.monotonic() - t0, " ".join(words[1:])))
            return
        self.app_events.put(words)

    def start_app(self):
        self.app = App(os.path.join(self.run_.root, "dev", self.com), self.d2a.tag.decode(), FRAMING[self.kind],
                       self.a2d.tag.decode() if self.a2d else None, self.rate if self.a2d else 0,
                       self.on_app_event, self.run_.app_err, self.run_.register)

    def run(self):
        try:
            self.body()
        except Exception as e:  # reported, and the run fails
            self.failures.append("t=%.0fs: %s: %r" % (time.monotonic() - t0, type(e).__name__, e))
            stop.set()

    def body(self):
        if not self.open_app():
            stop.set()
            return
        self.resume()
        period = self.run_.cycle_period
        next_cycle = time.monotonic() + 15 + (self.index % 4) * period / 4
        while not stop.is_set():
            if self.cycle and time.monotonic() >= next_cycle:
                (self.close_cycle if self.cycle == "close" else self.unplug_cycle)()
                self.cycles_done += 1
                next_cycle = time.monotonic() + period
                continue
            self.pump(seconds=min(1.0, max(TICK, next_cycle - time.monotonic())) if self.cycle else 1.0)
        if interrupted.is_set():
            self.final = self.app.status()  # what came so far; nothing is drained
            return
        # The end: nothing more is sent; what is owed must arrive.
        self.quiesce(90)
        st = self.app.status()
        self.final = st
        rx_next = st.get("rx_next", 0)
        while not self.app_events.empty():
            self.d2a.event(self.app_events.get())
        if rx_next < self.d2a.next:
            self.d2a.lost(rx_next, self.d2a.next - 1)
        if self.a2d and self.collector.expected < self.a2d.next:
            self.a2d.lost(self.collector.expected, self.a2d.next - 1)


class Sampler(threading.Thread):
    """RSS, threads, descriptors and CPU time of kolvane and tuvaro every ten seconds."""

    FIELDS = ("rss_kib", "threads", "fds", "cpu_s")

    def __init__(self, pids, path):
        super().__init__(daemon=True)
        self.pids = pids  # name -> pid
        self.path = path
        self.rows = []
        self.tck = os.sysconf("SC_CLK_TCK")

    def sample(self, pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                st = dict(l.split(":", 1) for l in f if ":" in l)
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return (None,) * 4
        cpu = (int(fields[11]) + int(fields[12])) / self.tck
        return int(st["VmRSS"].split()[0]), int(st["Threads"]), fds, cpu

    def run(self):
        header = ["t_s"] + ["%s_%s" % (n, f) for n in self.pids for f in self.FIELDS]
        with open(self.path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(header)
            nxt = time.monotonic()
            while True:
                row = [round(time.monotonic() - t0, 1)]
                for pid in self.pids.values():
                    row += list(self.sample(pid))
                self.rows.append(row)
                w.writerow(row)
                f.flush()
                nxt += SAMPLE_PERIOD
                if stop.wait(max(0, nxt - time.monotonic())):
                    return


# Below these a rise of a level between the first and the last third of the
# run is noise (RSS moves in pages); above, with each third above the one
# before, it is steady growth.
ALLOWANCE = {"rss_kib": 128, "threads": 0, "fds": 0}


def slope_per_min(ts, vs):
    mt, mv = statistics.mean(ts), statistics.mean(vs)
    den = sum((t - mt) ** 2 for t in ts)
    return 60 * sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den if den else 0.0


def growth(rows, names, warmup):
    """Per figure after warm-up, the samples in three equal thirds. Steady
    growth: each third's median above the one before, every sample of the
    last third above every sample of the first, and the rise above the
    figure's noise allowance. For CPU time its rate (per cent of one core)
    is judged: it only grows."""
    post = [r for r in rows if r[0] >= warmup and None not in r]
    out = []
    if len(post) < 9:
        return out, "too few samples after warm-up (%d) to judge growth" % len(post)
    k = len(post) // 3
    thirds = [post[:k], post[k:2 * k], post[2 * k:]]
    col = 1
    for name in names:
        for field in Sampler.FIELDS:
            if field == "cpu_s":
                def rates(rs):
                    return [100 * (y[col] - x[col]) / (y[0] - x[0]) for x, y in zip(rs, rs[1:]) if y[0] > x[0]]
                m = [statistics.mean(rates(t)) for t in thirds]
                steady = m[0] < m[1] < m[2] and m[2] > m[0] * 1.25 + 1.0
                out.append(("%s CPU %%" % name, m[2] - m[0],
                            "mean of each third %.2f%% %.2f%% %.2f%% of one core" % tuple(m), steady))
            else:
                vals = [[r[col] for r in t] for t in thirds]
                m = [statistics.median(v) for v in vals]
                rise = m[2] - m[0]
                steady = m[0] < m[1] < m[2] and min(vals[2]) > max(vals[0]) and rise > ALLOWANCE[field]
                unit = " KiB" if field == "rss_kib" else ""
                label = {"rss_kib": "RSS", "threads": "threads", "fds": "descriptors"}[field]
                out.append(("%s %s" % (name, label), rise,
                            "median of each third %g %g %g%s (first third %g..%g, last %g..%g); %+.1f%s/min" % (
                                m[0], m[1], m[2], unit, min(vals[0]), max(vals[0]), min(vals[2]), max(vals[2]),
                                round(slope_per_min([r[0] for r in post], [r[col] for r in post]), 1) or 0.0, unit), steady))
            col += 1
    return out, ""


def growth_lines(rows, names, warmup, csv_path):
    figures, why = growth(rows, names, warmup)
    lines = ["growth after warm-up (first %.0f s excluded; %d samples every %.0f s in %s):"
             % (warmup, len([r for r in rows if r[0] >= warmup]), SAMPLE_PERIOD, csv_path)]
    if why:
        lines.append("  " + why)
    for name, delta, text, steady in figures:
        lines.append("  %-20s %+9.2f  %s%s" % (name, delta, text, "  STEADY GROWTH" if steady else ""))
    return lines, any(f[3] for f in figures)


def judge(path, warmup):
    """Judges the samples of an earlier run again: scripts/soak's CSV."""
    with open(path) as f:
        r = csv.reader(f)
        header = next(r)
        rows = [[float(x) if x not in ("", "None") else None for x in row] for row in r]
    names = []
    for h in header[1:]:
        if h.split("_")[0] not in names:
            names.append(h.split("_")[0])
    lines, steady = growth_lines(rows, names, warmup, path)
    print("\n".join(lines))
    return 1 if steady else 0


class Run:
    def __init__(self, args):
        self.root = args.root
        self.bin = args.bin
        self.out = args.out
        self.minutes = args.minutes
        self.rate = args.rate
        self.no_cycles = args.no_cycles
        self.scan_rate = args.rate / 4
        self.window = 3.0
        self.cycle_period = 40.0 if args.minutes >= 5 else 25.0
        self.procs = {}
        self.env = dict(os.environ, KOLVANE_ROOT=self.root)
        self.app_err = open(os.path.join(self.out, "applications.err"), "wb")
        self.hid = Control(os.path.join(self.root, "run/hidsim/control"))
        self.lan = Control(os.path.join(self.root, "run/lansim/control"))
        self.log = os.path.join(self.out, "kolvane.log")
        self.logw = LogWatch(self.log)
        self.ports = []
        self.stopped = False

    def register(self, pid, name):
        with open(os.path.join(self.root, "soak.pids"), "a") as f:
            f.write("%d %s\n" % (pid, name))

    def spawn(self, name, argv):
        out = open(os.path.join(self.out, name + ".out"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=self.env, start_new_session=True)
        self.procs[name] = p
        self.register(p.pid, name)
        return p

    def layout(self):
        # 6 adapters, 2 Newland, 2 Xenon, 6 LAN channels; what each port's schedule does.
        kinds = ["adapter"] * 6 + ["newland"] * 2 + ["xenon"] * 2 + ["lan"] * 6
        cycles = {1: "close", 2: "unplug", 3: "unplug", 7: "unplug", 8: "unplug", 9: "close", 11: "close", 14: "close"}
        return [Port(self, i, k, None if self.no_cycles else cycles.get(i)) for i, k in enumerate(kinds)]

    def start(self):
        self.spawn("hidsim", [os.path.join(self.bin, "hidsim")])
        if not wait_for(lambda: self.hid.cmd("ping") == "OK hidsim", 20):
            raise RuntimeError("hidsim did not answer")
        self.spawn("lansim", [os.path.join(self.bin, "lansim"), "--channels", "1,2,3,4,5,6", "--heartbeat", "500"])
        if not wait_for(lambda: self.lan.cmd("ping") == "OK lansim", 20):
            raise RuntimeError("lansim did not answer")
        lan_port = self.lan.cmd("port").split()[1]
        self.ports = self.layout()
        service, sections = "", ""
        for p in self.ports:
            n = p.index + 1
            service += "%d=%s\n" % (n, p.com)
            if p.kind == "lan":
                sections += ("[%d]\nserver=127.0.0.1:%s\ncreate_always=1\nsettings=channel=%d;heartbeat=500;encrypt=0\n"
                             % (n, lan_port, p.channel))
                continue
            vid, pid, hw = IDS[p.kind]
            p.serial = "%s%04d" % ({"adapter": "RU", "newland": "NL", "xenon": "XE"}[p.kind], n)
            reply = self.hid.cmd("plug %s serial=%s" % (p.kind, p.serial))
            if not reply.startswith("OK "):
                raise RuntimeError("plug %s: %s" % (p.kind, reply))
            p.node = reply[3:]
            sections += "[%d]\nhid_vid=%s\nhid_pid=%s\nhid_serial_num=%s\ncreate_always=on\n%s" % (
                n, vid, pid, p.serial, "hardware=%s\n" % hw if hw else "")
        # Data lines are traced at the level that also carries the purge lines: filtered out.
        ini = os.path.join(self.root, "kolvane.ini")
        with open(ini, "w") as f:
            f.write("[kolvane]\nlogfile=%s\nlog_level=3\nmax_log_size=50000000\nlogoptions=flush\npriority=high\n"
                    "filter_log_data_in=HIDDEV->COM\nfilter_log_data_out=->HIDDEV:\n%s\n%s"
                    % (self.log, service, sections))
        self.logw.start()
        self.spawn("kolvane", [os.path.join(self.bin, "kolvane"), "-console", "-conf", ini])
        if not wait_for(lambda: _has(self.log, "is running."), 60):
            raise RuntimeError("kolvane did not start; see %s" % self.log)
        lock = os.path.join(self.root, "run/tuvaro.lock")
        if not wait_for(lambda: _pid_in(lock) is not None, 20):
            raise RuntimeError("no tuvaro pid in %s" % lock)
        self.tuvaro = _pid_in(lock)
        self.register(self.tuvaro, "tuvaro")
        if not wait_for(lambda: self.lan.cmd("clients") == "OK 1", 30):
            raise RuntimeError("kolvane did not connect to lansim")
        note("kolvane pid %d, tuvaro pid %d, 16 ports: COM101-106 adapters, COM107-108 Newland, "
             "COM109-110 Xenon, COM111-116 LAN channels 1-6" % (self.procs["kolvane"].pid, self.tuvaro))
        for p in self.ports:
            p.start_app()

    def stop_all(self):
        if self.stopped:
            return
        self.stopped = True
        for p in self.ports:
            if p.app:
                p.app.quit()
        if "kolvane" in self.procs and self.procs["kolvane"].poll() is None:
            self.procs["kolvane"].send_signal(signal.SIGINT)
            try:
                self.procs["kolvane"].wait(60)
            except subprocess.TimeoutExpired:
                note("kolvane did not stop within 60 s after Ctrl+C; killed")
                self.procs["kolvane"].kill()
                self.procs["kolvane"].wait()
        if getattr(self, "tuvaro", None):
            _end(self.tuvaro)
        for name in ("lansim", "hidsim"):
            end_child(self.procs.get(name))
        mnt = os.path.join(self.root, "run/hidsim/fs")
        if _mounted(mnt):
            subprocess.call(["fusermount3", "-u", "-z", mnt])
        self.logw.done.set()


def _has(path, text):
    try:
        with open(path, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def _pid_in(path):
    try:
        with open(path) as f:
            digits = "".join(c for c in f.read() if c.isdigit())
        return int(digits) if digits else None
    except OSError:
        return None


def end_child(p, seconds=10):
    """SIGTERM to a child still running, SIGKILL if it is not gone in time."""
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def _end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_for(lambda: not os.path.exists("/proc/%d" % pid) or _zombie(pid), 10):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def _mounted(path):
    with open("/proc/mounts") as f:
        return any(line.split()[1] == path for line in f if len(line.split()) > 1)


def report(run, sampler, started, ended, stats):
    lines = []
    say = lines.append
    minutes = (ended - started) / 60
    d2a = sum(p.final.get("rx_bytes", 0) for p in run.ports)
    a2d = sum(p.collector.intact_bytes for p in run.ports if p.collector)
    streams = [s for p in run.ports for s in (p.d2a, p.a2d) if s]
    lost_reading = sum(s.lost_reading for s in streams)
    lost_window = sum(s.lost_window for s in streams)
    corrupt = sum(s.corrupt for s in streams)
    reordered = sum(s.reordered for s in streams)
    stray = sum(s.stray for s in streams)
    windows = sum(p.cycles_done for p in run.ports)
    say("")
    say("=== soak result: %.1f minutes, 16 ports%s" % (minutes, " (INTERRUPTED)" if interrupted.is_set() else ""))
    say("bytes moved: %d (device->application %d, application->device %d)" % (d2a + a2d, d2a, a2d))
    say("bytes lost while the application was reading: %d (target 0)" % lost_reading)
    say("bytes lost in deliberate unplug/close windows: %d (%d windows, %.0f s in all)"
        % (lost_window, windows, sum(p.window_time for p in run.ports)))
    say("corrupted records: %d, records out of order or twice: %d, bytes outside any record: %d"
        % (corrupt, reordered, stray))
    say("")
    say("per port: kind, schedule, windows, device->application bytes, application->device bytes, "
        "lost reading, lost in windows")
    for p in run.ports:
        say("  %s %-7s %-6s %3d  %10d  %10s  %6d  %6d" % (
            p.com, p.kind, p.cycle or "-", p.cycles_done, p.final.get("rx_bytes", 0),
            p.collector.intact_bytes if p.collector else "-",
            p.d2a.lost_reading + (p.a2d.lost_reading if p.a2d else 0),
            p.d2a.lost_window + (p.a2d.lost_window if p.a2d else 0)))
    problems = [(p.com, x) for p in run.ports for s in (p.d2a, p.a2d) if s for x in s.problems]
    problems += [(p.com, x) for p in run.ports for x in p.failures]
    if problems:
        say("")
        say("problems (first 40):")
        for com, x in problems[:40]:
            say("  %s: %s" % (com, x))
    warmup = 120.0 if run.minutes >= 6 else run.minutes * 60 / 3
    glines, steady_any = growth_lines(sampler.rows, list(sampler.pids), warmup, os.path.join(run.out, "samples.csv"))
    say("")
    for line in glines:
        say(line)
    say("")
    say("kolvane log: %d ERROR, %d WARN (%d of them 'No frame of channel'), %d 'byte(s) dropped' lines (%s)"
        % (run.logw.levels["ERROR"], run.logw.levels["WARN"], run.logw.levels["silent"], run.logw.levels["dropped"],
           run.log))
    for level in ("ERROR", "WARN", "dropped"):
        for line in run.logw.firsts[level][:6]:
            say("  " + line)
    if stats:
        say("")
        say("the dispatcher's own counters at the end (kolvanectl stats):")
        for line in stats.splitlines():
            say("  " + line)
    failed = lost_reading > 0 or corrupt or reordered or stray or steady_any or any(p.failures for p in run.ports)
    say("")
    say("soak: %s" % ("FAILED" if failed else "interrupted" if interrupted.is_set() else "passed"))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(run.out, "summary.txt"), "w") as f:
        f.write(text)
    return 1 if failed else 0


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the run: `interrupted` and `stop` are set.

    The handler itself does nothing: taking a lock in it (Event.set, a write
    to stdout) can deadlock against the main thread it interrupts. The
    signal's number comes through a pipe to a thread of its own."""
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda signum, frame: None)

    def on_signals():
        while True:
            signum = os.read(wake_r, 1)[0]
            if not stop.is_set():
                note("signal %d: stopping" % signum)
            interrupted.set()
            stop.set()
    threading.Thread(target=on_signals, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--judge", metavar="CSV", help="only judge the growth in an earlier run's samples.csv")
    ap.add_argument("--warmup", type=float, default=120, help="seconds left out by --judge")
    ap.add_argument("--root")
    ap.add_argument("--bin")
    ap.add_argument("--out")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--rate", type=float, default=2000, help="bytes per second each way per adapter/LAN port")
    ap.add_argument("--no-cycles", action="store_true", help="traffic only: no unplug or close windows")
    args = ap.parse_args()
    if args.judge:
        return judge(args.judge, args.warmup)
    if not (args.root and args.bin and args.out):
        ap.error("--root, --bin and --out are needed for a run")
    os.makedirs(args.out, exist_ok=True)

    stop_on_signals()

    run = Run(args)
    rc = 2
    sampler = None
    try:
        note("KOLVANE_ROOT=%s, results in %s, %g minutes" % (args.root, args.out, args.minutes))
        run.start()
        sampler = Sampler({"kolvane": run.procs["kolvane"].pid, "tuvaro": run.tuvaro},
                          os.path.join(args.out, "samples.csv"))
        started = time.monotonic()
        sampler.start()
        for p in run.ports:
            p.start()
        deadline = started + args.minutes * 60
        next_note = started + 60
        while not stop.is_set() and time.monotonic() < deadline:
            stop.wait(min(deadline, next_note) - time.monotonic())
            if time.monotonic() >= next_note:
                next_note += 60
                dead = [n for n, p in run.procs.items() if p.poll() is not None]
                note("%d ports sending; %d windows so far; %d device records sent, %d application records "
                     "arrived at the devices%s" % (
                         sum(1 for p in run.ports if p.is_alive()), sum(p.cycles_done for p in run.ports),
                         sum(p.d2a.next for p in run.ports), sum(p.collector.records for p in run.ports if p.collector),
                         "; ENDED: " + ", ".join(dead) if dead else ""))
                if dead:
                    stop.set()
        stop.set()
        ended = time.monotonic()
        note("interrupted: stopping" if interrupted.is_set() else "time is up; draining what is owed")
        for p in run.ports:
            p.join(180)
        sampler.join(15)
        try:
            stats = subprocess.run([os.path.join(args.bin, "kolvanectl"), "stats"], env=run.env,
                                   capture_output=True, text=True, timeout=20).stdout
        except (OSError, subprocess.TimeoutExpired):
            stats = ""
        dead = [n for n, p in run.procs.items() if p.poll() is not None]
        if dead:
            run.ports[0].failures.append("process ended during the run: " + ", ".join(dead))
        # Stopped before the report so that the log's shutdown lines count too.
        run.stop_all()
        run.logw.join(10)
        rc = report(run, sampler, started, ended, stats)
        if interrupted.is_set():
            rc = 130
    except RuntimeError as e:
        note("set-up failed: %s" % e)
    finally:
        stop.set()
        run.stop_all()
    return rc


if __name__ == "__main__":
    sys.exit(main())
