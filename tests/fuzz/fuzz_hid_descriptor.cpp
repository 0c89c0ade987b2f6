// HID report descriptors as a device (or a simulator) hands them over.
#include <cstddef>
#include <cstdint>

#include "platform/hidraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::HidDescriptorSummary summary = platform::parse_report_descriptor(data, size);
  (void)platform::caps_from_summary(summary);
  return 0;
}
