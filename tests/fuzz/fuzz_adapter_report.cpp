// Input reports of the HID-serial adapter: the version request and its reply
// for reports and output sizes of any length.
#include <cstddef>
#include <cstdint>

#include "dispatcher/devices/orvan_rud_uzi_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace devices::rud_uzi;
  if (size < 1) return 0;
  const size_t out = data[0];  // the device's output report size
  const uint8_t* report = data + 1;
  const size_t in = size - 1;
  if (IsVersionRequest(report, in)) (void)VersionReply(report, out, ControlByte(1, 0), ProgramVersion());
  return 0;
}
