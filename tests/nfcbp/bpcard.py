#!/usr/bin/python3
"""A contactless card carrying the boarding-pass application, for tests.

Runs on virtualsmartcard's SmartcardOS and connects to vpcd (pcscd's
virtual reader) on localhost:<port>; the card is present while this program
runs. Its behaviour comes from a JSON file:

  {"uid": "04A1B2C3", "uid_sw": "9000", "select_sw": "9000",
   "delay_ms": 0,                       # every answer comes this late
   "answers": {                         # QUERY BP DATA, by filter text
     "FRA042": {"pass": "M1DOE/JOHN ..."},
     "ALL001": {"directory": ["FRA042", "MUC007"], "count": 2},
     "BAD001": {"sw": "6A82"},
     "RAW001": {"raw": "9000"}},        # whole answer, status word included
   "default": {"sw": "6A88"}}           # filters not listed

Prints READY once vpcd has taken the card.
"""
import ctypes
import json
import logging
import signal
import socket
import sys
import time

sys.path.insert(0, "/usr/lib/python3/site-packages/virtualsmartcard")
# Debian's python3-pycryptodome installs "Cryptodome"; virtualsmartcard
# imports "Crypto".
import Cryptodome  # noqa: E402
import Cryptodome.Cipher  # noqa: E402
import Cryptodome.Hash  # noqa: E402
sys.modules.setdefault("Crypto", Cryptodome)
sys.modules.setdefault("Crypto.Cipher", Cryptodome.Cipher)
sys.modules.setdefault("Crypto.Hash", Cryptodome.Hash)

from virtualsmartcard.VirtualSmartcard import SmartcardOS, VirtualICC  # noqa: E402

AID = bytes.fromhex("A00000054942500100")
ATR = bytes.fromhex("3B80800101")


def sw(text):
    return bytes.fromhex(text)


class BoardingPassCard(SmartcardOS):
    def __init__(self, conf):
        self.conf = conf
        self.selected = False

    def getATR(self):
        return ATR

    def powerUp(self):
        self.selected = False

    def powerDown(self):
        self.selected = False

    def reset(self):
        self.selected = False

    def answer(self, filt):
        entry = self.conf.get("answers", {}).get(filt, self.conf.get("default", {"sw": "6A88"}))
        if "raw" in entry:
            return bytes.fromhex(entry["raw"])
        if "sw" in entry:
            return sw(entry["sw"])
        if "pass" in entry:
            return b"\x01" + entry["pass"].encode("latin-1") + sw("9000")
        names = entry.get("directory", [])
        data = bytes([entry.get("count", len(names)), 0])
        for name in names:
            data += name[:3].encode() + b"-" * 11 + name[3:6].encode() + b"X"
        return data + sw("9000")

    def execute(self, msg):
        delay = self.conf.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if msg[:4] == bytes.fromhex("FFCA0000"):
            return bytes.fromhex(self.conf.get("uid", "04A1B2C3")) + sw(self.conf.get("uid_sw", "9000"))
        if msg[:4] == bytes.fromhex("00A40400"):
            if msg[5:5 + msg[4]] != AID:
                return sw("6A82")
            status = self.conf.get("select_sw", "9000")
            self.selected = status == "9000"
            return sw(status)
        if msg[:4] == bytes.fromhex("80A28000") and len(msg) >= 5:
            if not self.selected:
                return sw("6985")
            return self.answer(msg[5:5 + msg[4]].decode("latin-1"))
        return sw("6D00")


def main():
    # Ends with the test that started it, however that ends.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        conf = json.load(f)
    deadline = time.monotonic() + 20
    while True:
        # vpcd listens only once pcscd has loaded it; VirtualICC exits when
        # it cannot connect.
        try:
            vicc = VirtualICC(None, "iso7816", "localhost", port, readernum=None,
                              logginglevel=logging.WARNING)
            break
        except SystemExit:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    vicc.os = BoardingPassCard(conf)
    print("READY", flush=True)
    vicc.run()


if __name__ == "__main__":
    main()
