#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>

#include "driver/daemon/termios_map.h"

namespace {

using platform::LineSettings;
using tuvaro::daemon::ModemLineAction;
using tuvaro::daemon::settings_changes;
using tuvaro::daemon::SettingsRequest;

// The common "before" state: 115200 baud, 8 data bits, no parity, one stop bit, no flow control,
// and 0x11 and 0x13 as the XON and XOFF characters.
LineSettings base() {
  LineSettings s;
  s.cflag = CS8 | CREAD | CLOCAL | HUPCL;
  s.ispeed = s.ospeed = 115200;
  s.cc[VSTART] = 0x11;
  s.cc[VSTOP] = 0x13;
  return s;
}

// Copies the raw bytes of `v` into the input, so T must be trivially copyable and its exact type
// fixes the request length. A plain int in place of a driver structure would give a different
// request.
template <typename T>
SettingsRequest req(uint32_t code, T v) {
  SettingsRequest r;
  r.code = code;
  r.input.resize(sizeof v);
  std::memcpy(r.input.data(), &v, sizeof v);
  return r;
}

// The second member holds the RTS control, which the cases expect to go from 0x40 to 0x80 when
// CRTSCTS is turned on. The limits 4000 and 1000 have no termios counterpart and must come through
// unchanged.
const SERIAL_HANDFLOW kFlow{SERIAL_DTR_CONTROL, 0x40, 4000, 1000};
// XON and XOFF are 0 here but 0x11 and 0x13 in base(), and still the "nothing" case sends nothing:
// a character request needs a difference between the snapshots. When one is sent, 0x1A and 0x0D
// are carried over from here and both flow characters come from the new snapshot.
const SERIAL_CHARS kChars{0x1A, 0, 0, 0x0D, 0, 0};

TEST(TermiosMap, OnlyRealChangesBecomeRequests) {
  struct Case {
    const char* what;
    void (*change)(LineSettings&);
    std::vector<SettingsRequest> want;
    ModemLineAction lines;
  } cases[] = {
      {"nothing", [](LineSettings&) {}, {}, ModemLineAction::None},
      {"local flags and input speed only", [](LineSettings& s) { s.lflag |= ECHO; s.ispeed = 9600; }, {},
       ModemLineAction::None},
      {"baud", [](LineSettings& s) { s.ospeed = 9600; },
       {req(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600})}, ModemLineAction::None},
      {"non-standard baud", [](LineSettings& s) { s.ospeed = 250000; },
       {req(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{250000})}, ModemLineAction::None},
      {"B0 drops the lines, no baud request", [](LineSettings& s) { s.ospeed = 0; }, {}, ModemLineAction::Drop},
      {"7E1", [](LineSettings& s) { s.cflag = (s.cflag & ~CSIZE) | CS7 | PARENB; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 2, 7})}, ModemLineAction::None},
      {"5O1.5 (CSTOPB with 5 data bits)", [](LineSettings& s) { s.cflag = (s.cflag & ~CSIZE) | CS5 | PARENB | PARODD | CSTOPB; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{1, 1, 5})}, ModemLineAction::None},
      {"6N2", [](LineSettings& s) { s.cflag = (s.cflag & ~CSIZE) | CS6 | CSTOPB; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{2, 0, 6})}, ModemLineAction::None},
      {"mark parity", [](LineSettings& s) { s.cflag |= PARENB | PARODD | CMSPAR; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 3, 8})}, ModemLineAction::None},
      {"space parity", [](LineSettings& s) { s.cflag |= PARENB | CMSPAR; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 4, 8})}, ModemLineAction::None},
      {"odd parity as a PTY leaves it (PARENB cleared)", [](LineSettings& s) { s.cflag |= PARODD; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 1, 8})}, ModemLineAction::None},
      {"2 stop bits", [](LineSettings& s) { s.cflag |= CSTOPB; },
       {req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{2, 0, 8})}, ModemLineAction::None},

      {"RTS/CTS", [](LineSettings& s) { s.cflag |= CRTSCTS; },
       {req(IOCTL_SERIAL_SET_HANDFLOW,
            SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, 0x80, 4000, 1000})},
       ModemLineAction::None},
      {"XON/XOFF both ways", [](LineSettings& s) { s.iflag |= IXON | IXOFF; },
       {req(IOCTL_SERIAL_SET_HANDFLOW,
            SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, 0x40 | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 4000, 1000})},
       ModemLineAction::None},
      {"XON character", [](LineSettings& s) { s.cc[VSTART] = 0x12; },
       {req(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0x1A, 0, 0, 0x0D, 0x12, 0x13})}, ModemLineAction::None},
      {"baud and line together, in that order",
       [](LineSettings& s) { s.ospeed = 19200; s.cflag |= PARENB; },
       {req(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{19200}),
        req(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 2, 8})},
       ModemLineAction::None},
  };
  for (const auto& c : cases) {
    LineSettings now = base();
    c.change(now);
    auto got = settings_changes(base(), now, kFlow, kChars);
    EXPECT_EQ(got.requests, c.want) << c.what;
    EXPECT_EQ(got.lines, c.lines) << c.what;
  }
}

// Both snapshots come out as the line control {0, 1, 8}. Comparing cflag bit by bit would see
// PARENB change and send a request that alters nothing.
TEST(TermiosMap, ParityBitsThatDescribeTheSameLineSendNothing) {
  LineSettings before = base(), now = base();
  before.cflag |= PARENB | PARODD;
  now.cflag |= PARODD;  // the PTY dropped PARENB: still odd parity
  EXPECT_TRUE(settings_changes(before, now, kFlow, kChars).requests.empty());
}

TEST(TermiosMap, LeavingB0RaisesTheLinesAndSetsTheSpeed) {
  LineSettings hung = base();
  hung.ospeed = 0;
  // The speed is requested because it differs from the 0 before it, even though going to B0 sends
  // no baud request of its own.
  auto got = settings_changes(hung, base(), kFlow, kChars);
  EXPECT_EQ(got.lines, ModemLineAction::Raise);
  EXPECT_EQ(got.requests, (std::vector{req(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{115200})}));
}

TEST(TermiosMap, FlowControlOffRestoresRtsControlAndKeepsOtherBits) {
  LineSettings on = base();
  on.cflag |= CRTSCTS;
  // DSR sensitivity and the limits 10 and 20 cannot be expressed in termios, so they have to be
  // taken from the driver's value. Turning CRTSCTS off clears only the CTS handshake and puts 0x80
  // back to 0x40. The second check shows that a handshake request depends on the driver's value as
  // well: the snapshots differ, but the result equals `flow`.
  SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_SENSITIVITY, 0x80, 10, 20};
  auto got = settings_changes(on, base(), flow, kChars);
  EXPECT_EQ(got.requests, (std::vector{req(IOCTL_SERIAL_SET_HANDFLOW,
                                           SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY, 0x40, 10, 20})}));
  // The driver already has what termios asks for: nothing to send.
  EXPECT_TRUE(settings_changes(base(), on, flow, kChars).requests.empty());
}

TEST(TermiosMap, TheDriversSettingsAsAStartingPoint) {
  // A fresh port (8N1, no flow control, no characters) seen against the PTY's
  // defaults: only the XON/XOFF characters differ.
  SERIAL_HANDFLOW none{SERIAL_DTR_CONTROL, 0x40, 4000, 1000};
  // The characters given are all zero, so this snapshot has XON and XOFF 0 where the PTY has 0x11
  // and 0x13. That difference causes the second request below.
  LineSettings from = tuvaro::daemon::settings_of_driver(base(), 115200, SERIAL_LINE_CONTROL{0, 0, 8}, none,
                                                         SERIAL_CHARS{});
  LineSettings pty = base();
  pty.iflag |= IXON | IXOFF;
  auto got = settings_changes(from, pty, none, SERIAL_CHARS{});
  ASSERT_EQ(got.requests.size(), 2u);
  // 0x43 is the RTS control 0x40 with automatic transmit (1) and receive (2) flow control added.
  EXPECT_EQ(got.requests[0], req(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, 0x43, 4000, 1000}));
  EXPECT_EQ(got.requests[1], req(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13}));
  // Settings the driver already has produce nothing.
  SERIAL_HANDFLOW cts{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, 0x80, 4000, 1000};
  // The reverse mapping: {2, 1, 7} becomes CSTOPB, PARENB with PARODD, and CS7, while the CTS
  // handshake with 0x80 becomes CRTSCTS.
  LineSettings same = tuvaro::daemon::settings_of_driver(base(), 9600, SERIAL_LINE_CONTROL{2, 1, 7}, cts, kChars);
  LineSettings want = base();
  want.ospeed = want.ispeed = 9600;
  want.cflag = (want.cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
  want.cc[VSTART] = kChars.XonChar;
  want.cc[VSTOP] = kChars.XoffChar;
  // The whole structure must match, so whatever the driver does not describe, such as CREAD or
  // HUPCL, has to come from the base passed in.
  EXPECT_EQ(same, want);
}

}  // namespace
