/*
 * Builds the record that describes a HID interface from its hidraw node and lists the present
 * ones. EnumerateHidDevices walks the nodes, lets ReadFromPath fill a fresh record for those that
 * still exist, and derives the setup class from the caps found there. ReadFromPath can also
 * refresh a record already in use, so a detail it cannot obtain leaves the field as it was. Once
 * the node has opened, missing details are logged and do not make it fail.
 */
#include "dispatcher/devices/hid_enum.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dispatcher/config/log.h"
#include "platform/paths.h"

namespace devices {

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool IsWellKnownClass(const GUID& classGuid) {
  return classGuid == GUID_DEVCLASS_KEYBOARD || classGuid == GUID_DEVCLASS_MOUSE;
}

GUID ClassGuidFromCaps(const HIDP_CAPS& caps) {
  switch (platform::well_known_kind(caps.UsagePage, caps.Usage)) {
    case platform::HidWellKnown::Keyboard: return GUID_DEVCLASS_KEYBOARD;
    case platform::HidWellKnown::Mouse: return GUID_DEVCLASS_MOUSE;
    case platform::HidWellKnown::None: break;
  }
  return GUID_DEVCLASS_HIDCLASS;
}

std::string HidDeviceInfo::IdText() const {
  // There is no zero padding: 0x001a and 0x00ff give "1a/ff". Two 16-bit IDs need at most nine
  // characters and the terminator, so the text fits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x/%x", vendorId, productId);
  return buf;
}

std::string NarrowDeviceString(const std::string& text) {
  return platform::narrow_device_string(platform::utf8_to_utf16(text));
}

int HidDeviceInfo::ReadFromPath(const std::string& path) {
  errno = 0;
  platform::HidrawFile file;
  if (file.open(path) != 0) return 1;
  devicePath = path;

  platform::HidrawIdentity id;
  std::string what;
  bool have_ids = false;
  if (int err = platform::read_sysfs_identity(path, id, what)) {
    log_write(LOG_LEVEL_WARN, "HID %s: cannot read %s (%s), asking the device", path.c_str(), what.c_str(),
              std::strerror(err));
    if (int ierr = file.ioctl_identity(id)) {
      log_write(LOG_LEVEL_WARN, "HID %s: HIDIOCGRAWINFO failed (%s)", path.c_str(), std::strerror(ierr));
    } else {
      have_ids = true;
    }
  } else {
    have_ids = true;
  }
  // When sysfs and the device both failed to tell, the previous IDs stay.
  if (have_ids) {
    vendorId = id.vendor_id;
    productId = id.product_id;
  }
  // USB devices give their string descriptors; others only a name and a
  // unique ID (the serial number of Bluetooth and I2C devices).
  const std::string& maker = id.manufacturer;
  const std::string& name = id.has_usb_parent ? id.product : id.name;
  // A USB device with an empty serial string falls back to the unique ID; if that is empty too,
  // serialNumber is left alone.
  const std::string& serial = id.has_usb_parent && !id.serial.empty() ? id.serial : id.uniq;
  if (!maker.empty()) manufacturer = NarrowDeviceString(maker);
  if (!name.empty()) product = NarrowDeviceString(name);
  if (!serial.empty()) serialNumber = NarrowDeviceString(serial);

  // The sysfs step may already have supplied the descriptor. Failing here still returns 0, with
  // caps and numberedReports as before.
  if (!id.has_descriptor) {
    if (int err = file.ioctl_descriptor(id.descriptor)) {
      log_write(LOG_LEVEL_WARN, "HID %s: no report descriptor (%s)", path.c_str(), std::strerror(err));
      return 0;
    }
  }
  platform::HidDescriptorSummary summary = platform::parse_report_descriptor(id.descriptor);
  // Both values change together or not at all, so the sizes and the numbering come from the same
  // descriptor.
  if (summary.ok) {
    caps = platform::caps_from_summary(summary);
    numberedReports = summary.numbered;
  } else {
    log_write(LOG_LEVEL_WARN, "HID %s: report descriptor not usable: %s", path.c_str(), summary.error.c_str());
  }
  return 0;
}

int EnumerateHidDevices(std::vector<HidDeviceInfo>& list) {
  std::vector<std::string> nodes;
  if (int err = platform::list_hidraw_nodes(nodes)) {
    log_write(LOG_LEVEL_ERROR, "Unable to list HID devices in %s: %s", platform::root_path("dev").c_str(),
              std::strerror(err));
    return 1;
  }
  // A node that cannot be used is skipped, so one bad device does not hide the others.
  for (const std::string& node : nodes) {
    struct stat st;
    if (::stat(node.c_str(), &st) != 0) {  // e.g. a link whose device has gone
      log_write(LOG_LEVEL_ERROR, "Unable to retrieve Interface Detail Data, %d", errno);
      continue;
    }
    HidDeviceInfo info;
    if (info.ReadFromPath(node) != 0) continue;  // held exclusively elsewhere
    info.classGuid = ClassGuidFromCaps(info.caps);
    list.push_back(std::move(info));
  }
  return 0;
}

}  // namespace devices
