#pragma once
// The side door of a tuvaro port for libkolvane-tty.so: a SOCK_SEQPACKET
// socket run/tuvaro-lines/<PORT> that speaks the request transport of the
// driver's sockets (portapi/transport/vsp_wire.h: Hello, Welcome, requests
// and replies by id). The hello opens no handle: requests act on the handle
// of the application's open that the PTY bridge holds. Only the serial
// requests on modem lines and breaks, the reading of the line settings and
// the three below are accepted; anything else (back-door and control
// requests, reads and writes, other serial requests) is refused with access
// denied.
//
// run/tuvaro-lines.slaves lists the PTY slave of every port, one line each:
// "<major>:<minor> <PORT>\n", so that a descriptor is recognised by its
// device number alone.
//
// Plain C layout: the preload library includes this without the C++ runtime.
#include <stdint.h>

namespace kolvanetty {

inline constexpr const char* kLinesDir = "run/tuvaro-lines";
inline constexpr const char* kSlavesFile = "run/tuvaro-lines.slaves";

// Device control codes of the side door (serial device type, functions of our own).
inline constexpr uint32_t kPushSettings = 0x001B2000u;  // in: LineSettingsMsg; out: none
inline constexpr uint32_t kWaitLines = 0x001B2004u;     // in: uint32 mask of MS_* bits, or WaitLinesMsg; out: Counters
inline constexpr uint32_t kGetCounters = 0x001B2008u;   // out: Counters
// Answered once what the application wrote has left TxQ (tcdrain).
inline constexpr uint32_t kDrain = 0x001B200Cu;  // in, out: none

// Modem status bits as IOCTL_SERIAL_GET_MODEMSTATUS reports them.
inline constexpr uint32_t kCts = 0x10, kDsr = 0x20, kRing = 0x40, kDcd = 0x80;

#pragma pack(push, 1)
// What the application asked termios for, before the PTY dropped what it
// cannot hold. Flag bits and c_cc indices are those of <termios.h>; the
// speeds are plain numbers.
struct LineSettingsMsg {
  uint32_t iflag, oflag, cflag, lflag;
  uint8_t cc[19];
  uint32_t ispeed, ospeed;
};

// Changes of each input line since the port was created.
struct Counters {
  uint32_t cts, dsr, ring, dcd;
};

// A line wait that counts from `since` (counters the caller saw earlier)
// rather than from its arrival: a change that came while the caller was
// between two waits ends the wait at once instead of being missed.
struct WaitLinesMsg {
  uint32_t mask;
  Counters since;
};
#pragma pack(pop)

}  // namespace kolvanetty
