// The point-of-sale scanners' data: the framing of a joined scan and the
// local commands the host may write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher/devices/hid_pos_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> scan(data, data + size);
  (void)devices::FrameScan(scan, true);
  (void)devices::FrameScan(scan, false);
  static const devices::ControlSettings::Definitions definitions{
      {"ORVAN.CONTROL.ENABLE", {devices::ControlSettings::BOOLEAN, "0"}},
      {"ORVAN.COUNT", {devices::ControlSettings::INTEGER, "0"}},
      {"ORVAN.NAME", {devices::ControlSettings::TEXT, ""}}};
  devices::ControlSettings settings(definitions);
  std::string reply;
  (void)settings.HandleCommand(std::string(reinterpret_cast<const char*>(data), size), reply);
  return 0;
}
