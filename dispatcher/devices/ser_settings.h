#pragma once
// The settings text of a COM port: a serial definition, optionally followed
// by ";" and a mode word. The definition comes in either of the system's
// mode forms:
//   "9600,N,8,1"                        baud, parity, data bits, stop bits
//   "baud=9600 parity=N data=8 stop=1"  named fields, in any order
// optionally after a port name ("COM3:"). Fields left out (or empty in the
// comma form) keep the line's current value. Pure functions, no I/O.
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace devices {

// Parses `definition` into `out`. Returns "" on success, else what is wrong,
// naming the field and the text, e.g. `parity "Q" in "9600,Q,8,1"`.
std::string BuildLineConfig(std::string_view definition, platform::SerialLineConfig& out);

// The two fields of a settings text: the definition (before the first ";")
// and the mode word (between the first and a second ";").
struct SettingsFields {
  std::string definition;
  std::string mode;
};
SettingsFields SplitSettings(std::string_view text);

// The mode word that switches framing off (exact, lower case).
inline constexpr std::string_view kRawModeWord = "none";

}  // namespace devices
