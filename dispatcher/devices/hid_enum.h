#pragma once
// The record that describes one HID interface, and the enumeration of all
// present ones. On Linux an interface is a hidraw node below KOLVANE_ROOT/dev;
// its identity comes from sysfs (hidraw ioctls when sysfs does not tell) and
// its report sizes from its report descriptor.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hidraw.h"

namespace devices {

// A setup class or interface GUID, laid out as the system defines it.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);

// Setup classes of HID device nodes: keyboards and mice have their own,
// every other HID device is of the HID class.
inline constexpr GUID GUID_DEVCLASS_KEYBOARD = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_MOUSE = {0x4D36E96F, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_HIDCLASS = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// Keyboards and mice ("well-known" classes) are never bound to a port.
bool IsWellKnownClass(const GUID& classGuid);

using HIDP_CAPS = platform::HidCaps;

// The setup class a device node of these capabilities has: Keyboard or Mouse
// for a top-level Generic Desktop keyboard or mouse collection, else HID class.
GUID ClassGuidFromCaps(const HIDP_CAPS& caps);

struct HidDeviceInfo {
  std::string devicePath;    // system path of the interface (dev/hidrawN)
  std::string manufacturer;  // manufacturer string
  std::string serialNumber;  // serial-number string
  std::string product;       // product string
  GUID classGuid{};          // setup class (enumeration only; zero otherwise)
  uint16_t vendorId = 0;     // USB vendor ID
  uint16_t productId = 0;    // USB product ID
  HIDP_CAPS caps{};          // report sizes and top-level usage
  // The device numbers its reports: hidraw then delivers the report-ID byte
  // itself (otherwise it is added, so that every report starts with it).
  bool numberedReports = false;

  // Vendor and product ID as "%x/%x"; the trace name of every HID device.
  std::string IdText() const;

  // Opens `path` read/write to make sure it can be used, then fills the record
  // from it. 0 on success; 1 (record unchanged) when it cannot be opened.
  int ReadFromPath(const std::string& path);
};

// A device string as the device reports it: the 16-bit narrowing rule applied
// to the (UTF-8) text the system holds.
std::string NarrowDeviceString(const std::string& text);

// Appends a record for every present HID interface that can be opened for
// reading and writing, in node-number order. 0 done, 1 the list of devices
// could not be obtained.
int EnumerateHidDevices(std::vector<HidDeviceInfo>& list);

}  // namespace devices
