"""Sequence-numbered records of the soak run and the checker that reads them.

A record is  "<" TAG SEQ ":" BODY ">"  with a two-character stream tag, the
sequence number in 8 hex digits and 8..64 alphanumeric bytes derived from
tag and number, so the receiver can rebuild every record it is owed and tell
a lost record (a gap in the numbers), a changed one, one out of order and
bytes that belong to no record. Only printable ASCII: the scanners' framing
(STX/ETX, DLE before control bytes) leaves it alone.
"""
import zlib

_BASE = bytes(
    b"Kq7ZmW2xRb9TfLc4NvJ0hUaYs8GdPe3XoIk1MwQz6tBnVr5jCyHgElSpAuDi"
    b"FOx2m9ZqW7bRT4cLf0vNJhU8aYsG3dPeX1oIkwM6zQB5tnVjr2CHyglE9Sp"
    b"uAiDF7OKq4ZmWx0Rb3TfLc8NvJ5hUaYs1GdPe6XoIk9MwQz2tBnVr7jCyHgE")
HEADER = 12  # "<" + tag (2) + seq (8) + ":"


def _hash(tag, seq):
    return zlib.crc32(b"%s%08x" % (tag, seq))


def body_len(tag, seq):
    return 8 + _hash(tag, seq) % 57


def record(tag, seq):
    """The record number `seq` of stream `tag` (bytes)."""
    h = _hash(tag, seq)
    n = 8 + h % 57
    start = (h >> 8) % (len(_BASE) - n)
    return b"<%s%08x:%s>" % (tag, seq, _BASE[start:start + n])


def record_len(tag, seq):
    return HEADER + body_len(tag, seq) + 1


def span_bytes(tag, first, last):
    """Bytes of the records first..last (inclusive)."""
    return sum(record_len(tag, s) for s in range(first, last + 1))


class Checker:
    """Reads one stream's bytes as they come and reports what is wrong.

    `events` collects ("gap", first, last), ("corrupt", seq or -1, nbytes),
    ("reorder", seq, expected) and ("stray", nbytes) tuples; the caller
    takes them away. Bytes in `framing` (the scanners' STX/ETX) are not
    data. Stray bytes and joined pieces of records between the start of a
    deliberate window (close, unplug) and the first intact record after it
    are what the window cut: `tolerate()` lets them pass until then."""

    def __init__(self, tag, framing=b""):
        self.tag = tag if isinstance(tag, bytes) else tag.encode()
        self.framing = set(framing)
        self.expected = 0        # the next sequence number owed
        self.intact_bytes = 0    # bytes of records that arrived whole
        self.records = 0
        self.tolerated = 0       # stray bytes let pass after a reopen/replug
        self.events = []
        self._cur = None         # bytearray of a record being gathered
        self._tolerating = False

    def tolerate(self):
        self._tolerating = True

    def feed(self, data):
        i, n = 0, len(data)
        while i < n:
            if self._cur is None:
                j = data.find(b"<", i)
                self._stray(data[i:] if j < 0 else data[i:j])
                if j < 0:
                    return
                self._cur = bytearray(b"<")
                i = j + 1
                continue
            end = data.find(b">", i)
            lt = data.find(b"<", i)
            if lt >= 0 and (end < 0 or lt < end):
                # A new record starts inside this one: this one was cut.
                self._cur += data[i:lt]
                self._cut()
                i = lt
                continue
            if end < 0:
                self._cur += data[i:]
                if len(self._cur) > HEADER + 70:
                    self._cut()
                return
            self._cur += data[i:end + 1]
            rec, self._cur = bytes(self._cur), None
            self._complete(rec)
            i = end + 1

    def flush(self):
        """A record still open at a close is cut."""
        if self._cur is not None:
            self._cut()

    def _seq_of(self, rec):
        if len(rec) < HEADER or rec[1:3] != self.tag or rec[11:12] != b":":
            return -1
        try:
            return int(rec[3:11], 16)
        except ValueError:
            return -1

    def _stray(self, chunk):
        if not chunk:
            return
        n = sum(1 for b in chunk if b not in self.framing)
        if not n:
            return
        if self._tolerating:
            self.tolerated += n
        else:
            self.events.append(("stray", n))

    def _cut(self):
        # Its bytes are lost with it; the gap before the next intact record
        # counts them. Outside a deliberate window that is loss while reading.
        rec, self._cur = bytes(self._cur), None
        if self._tolerating:
            self.tolerated += len(rec)

    def _complete(self, rec):
        seq = self._seq_of(rec)
        if seq < 0 or record(self.tag, seq) != rec:
            if self._tolerating:
                self.tolerated += len(rec)  # the head of one cut record and the tail of another
            else:
                self.events.append(("corrupt", seq, len(rec)))
            return
        if seq < self.expected:
            self.events.append(("reorder", seq, self.expected))
            return
        if seq > self.expected:
            self.events.append(("gap", self.expected, seq - 1))
        self.expected = seq + 1
        self.intact_bytes += len(rec)
        self.records += 1
        self._tolerating = False
