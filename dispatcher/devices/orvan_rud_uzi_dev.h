#pragma once
// The maker's USB HID-to-serial adapter: the data of one serial line and its
// modem lines carried in fixed-size reports, the same layout both ways:
//   [0] report ID 0, [1] controlByte, [2] payloadLength, [3..] payload.
// controlByte: 0x10 RTS (sent) / CTS (received), 0x20 DTR / DSR.
// The adapter may ask for the dispatcher's version in band; the answer
// carries this program's four-part version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher/devices/hid_base_dev.h"

namespace devices {

namespace rud_uzi {

inline constexpr uint8_t kRts = 0x10;  // output; CTS on input
inline constexpr uint8_t kDtr = 0x20;  // output; DSR on input
inline constexpr uint8_t kVersionCommand = 0x23;  // '#'
inline constexpr size_t kHeader = 3;   // report ID, controlByte, payloadLength

uint8_t ControlByte(int dtr, int rts);
// True for an input report of `in` (> 32) bytes with payloadLength 0 and the
// version-request markers 0x0701 at offset 3 and 0x1B0C at offset 31.
bool IsVersionRequest(const uint8_t* report, size_t in);
// The version reply of `out` bytes to `request` (empty when `out` is too
// short to carry it).
std::vector<uint8_t> VersionReply(const uint8_t* request, size_t out, uint8_t control,
                                  const std::array<unsigned, 4>& version);
// This program's version.
std::array<unsigned, 4> ProgramVersion();

}  // namespace rud_uzi

class OrvanRudUziDev : public HidBaseDev {
 public:
  using HidBaseDev::HidBaseDev;
  OrvanRudUziDev(const OrvanRudUziDev&) = default;
  OrvanRudUziDev& operator=(const OrvanRudUziDev&) = default;

  // One input report: modem inputs from controlByte, the payload into
  // `buffer`, and the answer to a version request.
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override;
  // The data in as many output reports as needed, each restating DTR and RTS.
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
  DevResult ApplyDTR(int value) override;
  DevResult ApplyRTS(int value) override;
  DevResult OnDSR(int value) override;
  DevResult OnCTS(int value) override;

 private:
  // Sends a report of zeros with the given lines and payloadLength 0.
  DevResult SendModemReport(int dtr, int rts, const char* caller);
  // Out, or 0 after a trace when the device's output reports cannot carry
  // the header.
  uint32_t OutputLength(const char* caller);
};

}  // namespace devices
