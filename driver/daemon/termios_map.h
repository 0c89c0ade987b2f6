#pragma once
// Turns a change of a PTY slave's line settings into the serial requests an
// application on a real port would have sent, so that the driver's state (and
// the DCB the dispatcher reads) follows what the application set. Pure: the
// bridge supplies the old and new settings and the driver's current flow
// control and special characters (whose other fields a request must carry).
#include <cstdint>
#include <vector>

#include <dravik/serialdefs.h>

#include "platform/pty.h"

namespace tuvaro::daemon {

struct SettingsRequest {
  uint32_t code = 0;  // IOCTL_SERIAL_SET_*
  std::vector<uint8_t> input;
  bool operator==(const SettingsRequest&) const = default;
};

// DTR and RTS follow the POSIX hang-up: speed B0 drops them, leaving B0 raises them.
enum class ModemLineAction { None, Drop, Raise };

struct SettingsChanges {
  std::vector<SettingsRequest> requests;  // in the order to send them
  ModemLineAction lines = ModemLineAction::None;
};

// Only values that really changed produce a request: the baud rate (a new
// non-zero output speed), the line control (data bits, parity, stop bits),
// the flow control (CRTSCTS, IXON, IXOFF; limits and other bits are kept from
// `handflow`) and the XON/XOFF characters (the others kept from `chars`).
SettingsChanges settings_changes(const platform::LineSettings& before, const platform::LineSettings& now,
                                 const SERIAL_HANDFLOW& handflow, const SERIAL_CHARS& chars);

// The driver's settings (baud rate, line control, flow control, special
// characters) as a PTY would hold them: the starting point against which a
// session's first look at the PTY is compared, so that whatever the PTY holds
// and the driver does not yet reaches the driver. Fields the driver has no
// say in are taken from `pty`.
platform::LineSettings settings_of_driver(const platform::LineSettings& pty, uint32_t baud,
                                          const SERIAL_LINE_CONTROL& lc, const SERIAL_HANDFLOW& handflow,
                                          const SERIAL_CHARS& chars);

// The serial line control that `settings` describe. PARODD or CMSPAR without
// PARENB count as parity on (a PTY drops PARENB).
SERIAL_LINE_CONTROL line_control_of(const platform::LineSettings& settings);

}  // namespace tuvaro::daemon
