#include "driver/daemon/termios_map.h"

#include <termios.h>

#include <cstring>

namespace tuvaro::daemon {
namespace {

// Copies the value's raw bytes as the request input, so T must be a plain structure without
// pointers or owned memory.
template <typename T>
SettingsRequest request(uint32_t code, const T& value) {
  SettingsRequest r;
  r.code = code;
  r.input.resize(sizeof value);
  std::memcpy(r.input.data(), &value, sizeof value);
  return r;
}

// The cflag bits that line_control_of reads; a bit added there must be added here too, or its
// change goes unnoticed.
constexpr uint32_t kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
constexpr uint32_t kRtsHandshake = 0x80;  // FlowReplace RTS field: handshake
constexpr uint32_t kRtsControl = 0x40;    // FlowReplace RTS field: on while open

}  // namespace

SERIAL_LINE_CONTROL line_control_of(const platform::LineSettings& s) {
  SERIAL_LINE_CONTROL lc{};
  switch (s.cflag & CSIZE) {
    case CS5: lc.WordLength = 5; break;
    case CS6: lc.WordLength = 6; break;
    case CS7: lc.WordLength = 7; break;
    default: lc.WordLength = 8; break;
  }
  // A PTY clears PARENB on every tcsetattr but keeps PARODD and CMSPAR, so
  // either of them alone also means parity on (even parity cannot be told
  // from none there).
  const bool odd = s.cflag & PARODD, stick = s.cflag & CMSPAR;
  if (!(s.cflag & PARENB) && !odd && !stick) lc.Parity = 0;
  else if (stick) lc.Parity = odd ? 3 : 4;  // mark : space
  else lc.Parity = odd ? 1 : 2;             // odd : even
  // CSTOPB is 1.5 stop bits with 5 data bits, as on a UART.
  if (s.cflag & CSTOPB) lc.StopBits = lc.WordLength == 5 ? 1 : 2;
  else lc.StopBits = 0;
  return lc;
}

platform::LineSettings settings_of_driver(const platform::LineSettings& pty, uint32_t baud,
                                          const SERIAL_LINE_CONTROL& lc, const SERIAL_HANDFLOW& handflow,
                                          const SERIAL_CHARS& chars) {
  platform::LineSettings s = pty;
  s.ospeed = s.ispeed = baud;
  // Cleared first, so that the PTY's old size, parity or handshake bits cannot mix with the
  // driver's.
  uint32_t cflag = s.cflag & ~(kLineBits | CRTSCTS);
  switch (lc.WordLength) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    default: cflag |= CS8; break;
  }
  switch (lc.Parity) {
    case 1: cflag |= PARENB | PARODD; break;
    case 2: cflag |= PARENB; break;
    case 3: cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // Termios has no 1.5 stop bits: a StopBits of 1 also sets CSTOPB and reads back as 2.
  if (lc.StopBits != 0) cflag |= CSTOPB;
  if (handflow.ControlHandShake & SERIAL_CTS_HANDSHAKE) cflag |= CRTSCTS;
  s.cflag = cflag;
  s.iflag &= ~static_cast<uint32_t>(IXON | IXOFF);
  if (handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) s.iflag |= IXON;
  if (handflow.FlowReplace & SERIAL_AUTO_RECEIVE) s.iflag |= IXOFF;
  s.cc[VSTART] = chars.XonChar;
  s.cc[VSTOP] = chars.XoffChar;
  return s;
}

SettingsChanges settings_changes(const platform::LineSettings& before, const platform::LineSettings& now,
                                 const SERIAL_HANDFLOW& handflow, const SERIAL_CHARS& chars) {
  SettingsChanges out;

  // Only the output speed is compared. Going from 9600 to 0 yields Drop and no baud request; going
  // from 0 to 9600 yields both the request and Raise.
  if (now.ospeed != before.ospeed) {
    if (now.ospeed == 0) {
      out.lines = ModemLineAction::Drop;
    } else {
      out.requests.push_back(request(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{now.ospeed}));
      if (before.ospeed == 0) out.lines = ModemLineAction::Raise;
    }
  }

  if ((now.cflag & kLineBits) != (before.cflag & kLineBits)) {
    SERIAL_LINE_CONTROL a = line_control_of(before), b = line_control_of(now);
    // The bits can differ while the meaning does not: PARENB|PARODD turning into PARODD is odd
    // parity both times and sends nothing.
    if (std::memcmp(&a, &b, sizeof a) != 0) out.requests.push_back(request(IOCTL_SERIAL_SET_LINE_CONTROL, b));
  }

  const bool rtscts_changed = (now.cflag & CRTSCTS) != (before.cflag & CRTSCTS);
  const bool ixon_changed = (now.iflag & IXON) != (before.iflag & IXON);
  const bool ixoff_changed = (now.iflag & IXOFF) != (before.iflag & IXOFF);
  if (rtscts_changed || ixon_changed || ixoff_changed) {
    SERIAL_HANDFLOW h = handflow;
    if (rtscts_changed) {
      if (now.cflag & CRTSCTS) {
        h.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
        h.FlowReplace = (h.FlowReplace & ~SERIAL_RTS_MASK) | kRtsHandshake;
      } else {
        h.ControlHandShake &= ~SERIAL_CTS_HANDSHAKE;
        // Only an RTS field that was on handshake falls back to control; another RTS mode is left
        // as the driver has it.
        if ((h.FlowReplace & SERIAL_RTS_MASK) == kRtsHandshake)
          h.FlowReplace = (h.FlowReplace & ~SERIAL_RTS_MASK) | kRtsControl;
      }
    }
    if (ixon_changed) {
      if (now.iflag & IXON) h.FlowReplace |= SERIAL_AUTO_TRANSMIT;
      else h.FlowReplace &= ~SERIAL_AUTO_TRANSMIT;
    }
    if (ixoff_changed) {
      if (now.iflag & IXOFF) h.FlowReplace |= SERIAL_AUTO_RECEIVE;
      else h.FlowReplace &= ~SERIAL_AUTO_RECEIVE;
    }
    // Compared with the driver's own value, not with `before`, so a change the driver already
    // holds sends no request.
    if (std::memcmp(&h, &handflow, sizeof h) != 0) out.requests.push_back(request(IOCTL_SERIAL_SET_HANDFLOW, h));
  }

  if (now.cc[VSTART] != before.cc[VSTART] || now.cc[VSTOP] != before.cc[VSTOP]) {
    SERIAL_CHARS c = chars;
    c.XonChar = now.cc[VSTART];
    c.XoffChar = now.cc[VSTOP];
    if (std::memcmp(&c, &chars, sizeof c) != 0) out.requests.push_back(request(IOCTL_SERIAL_SET_CHARS, c));
  }
  return out;
}

}  // namespace tuvaro::daemon
