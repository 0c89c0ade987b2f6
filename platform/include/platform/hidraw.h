#pragma once
// HID devices on Linux hidraw: the report-descriptor parser that yields the
// report sizes, the identity of a node from sysfs (hidraw ioctls as fallback),
// and the open node with the one place that decides where the report-ID byte
// goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace platform {

// The HID capabilities record in its documented 64-byte layout. Report byte
// lengths include the report-ID byte; a direction without reports is 0.
struct HidCaps {
  uint16_t Usage = 0;                    // usage of the top-level collection
  uint16_t UsagePage = 0;                // its usage page
  uint16_t InputReportByteLength = 0;    // 1 + largest input report
  uint16_t OutputReportByteLength = 0;   // 1 + largest output report
  uint16_t FeatureReportByteLength = 0;  // 1 + largest feature report
  uint16_t Reserved[17] = {};
  uint16_t NumberLinkCollectionNodes = 0;  // collections in the descriptor
  uint16_t NumberInputButtonCaps = 0;
  uint16_t NumberInputValueCaps = 0;
  uint16_t NumberInputDataIndices = 0;
  uint16_t NumberOutputButtonCaps = 0;
  uint16_t NumberOutputValueCaps = 0;
  uint16_t NumberOutputDataIndices = 0;
  uint16_t NumberFeatureButtonCaps = 0;
  uint16_t NumberFeatureValueCaps = 0;
  uint16_t NumberFeatureDataIndices = 0;
};
static_assert(sizeof(HidCaps) == 64, "HidCaps keeps the 64-byte layout");

// Limits of the parser: deeper collection nesting or a longer report than
// this is refused rather than guessed at.
inline constexpr int kHidMaxCollectionDepth = 32;
inline constexpr int kHidMaxPushDepth = 16;
inline constexpr size_t kHidMaxReportBytes = 16384;  // hidraw's own buffer limit
inline constexpr size_t kHidMaxDescriptorBytes = 4096;

// What a report descriptor tells about the device.
struct HidDescriptorSummary {
  bool ok = false;              // parsed to the end without fault
  std::string error;            // why not, naming the byte offset
  uint16_t usage_page = 0;      // first top-level application collection
  uint16_t usage = 0;
  bool numbered = false;        // reports carry a report-ID byte on the wire
  size_t input_length = 0;      // 1 + largest input report, 0 when none
  size_t output_length = 0;     // 1 + largest output report, 0 when none
  size_t feature_length = 0;    // 1 + largest feature report, 0 when none
  unsigned collections = 0;     // collection items seen
  bool keyboard_or_mouse = false;  // top-level Generic Desktop / Keyboard or Mouse
};

// Keyboards and mice are "well known": a top-level application collection
// of Generic Desktop / Keyboard or Mouse.
enum class HidWellKnown { None, Keyboard, Mouse };
HidWellKnown well_known_kind(uint16_t usage_page, uint16_t usage);

// Parses a report descriptor; never reads past `length`. On a fault `ok` is
// false, `error` says what and where, and the sizes are those seen so far.
HidDescriptorSummary parse_report_descriptor(const uint8_t* data, size_t length);
inline HidDescriptorSummary parse_report_descriptor(const std::vector<uint8_t>& d) {
  return parse_report_descriptor(d.data(), d.size());
}

// The capabilities record for a parsed descriptor.
HidCaps caps_from_summary(const HidDescriptorSummary& summary);

// Identity of one hidraw node.
struct HidrawIdentity {
  uint16_t bus = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string name;          // HID_NAME (or HIDIOCGRAWNAME)
  std::string uniq;          // HID_UNIQ
  bool has_usb_parent = false;
  std::string manufacturer;  // USB parent's strings, when there is one
  std::string product;
  std::string serial;
  std::vector<uint8_t> descriptor;  // report descriptor bytes
  bool has_descriptor = false;
};

// The hidraw node names under KOLVANE_ROOT/dev ("hidraw0", "hidraw2", ...)
// as full paths, in number order. A missing dev/ gives an empty list and 0;
// another failure to read the directory gives its errno.
int list_hidraw_nodes(std::vector<std::string>& paths);

// Fills `id` from KOLVANE_ROOT/sys/class/hidraw/<node>/device (uevent,
// report_descriptor, the USB parent's manufacturer/product/serial).
// `node` is the node name or a path ending in it. Returns 0, or an errno
// with `what` naming the missing file.
int read_sysfs_identity(const std::string& node, HidrawIdentity& id, std::string& what);

// Converts UTF-8 text (as sysfs holds it) into the 16-bit units the device
// strings are made of; invalid bytes become U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);

// The narrowing of a device string: at most 255 units (a 512-byte area with
// its terminator), the low byte of each, up to the first unit whose low byte
// is zero.
std::string narrow_device_string(const std::u16string& units);

// Where the report-ID byte is. Callers see every report with its ID byte
// first; hidraw omits it on reads of unnumbered devices, so it is added there.
// Writes always start with the ID byte, as hidraw expects.
struct HidReportFraming {
  bool numbered = false;
  // Offset in the caller's report buffer at which a hidraw read lands.
  size_t read_offset() const { return numbered ? 0 : 1; }
};

// An open hidraw node (the fd is closed with the object).
class HidrawFile {
 public:
  // Opens read/write, non-blocking, close-on-exec. Returns 0 or the errno.
  int open(const std::string& path);
  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  void set_framing(HidReportFraming framing) { framing_ = framing; }
  HidReportFraming framing() const { return framing_; }

  // One input report into `report` (ID byte first), at most `capacity` bytes.
  // Returns the report's length including the ID byte, or -errno (-EAGAIN
  // when nothing is queued).
  ssize_t read_report(uint8_t* report, size_t capacity);
  // One output report, ID byte first. Returns bytes taken or -errno.
  ssize_t write_report(const uint8_t* report, size_t length);

  // The hidraw ioctls, used when sysfs does not tell. Each returns 0 or errno.
  int ioctl_identity(HidrawIdentity& id);
  int ioctl_descriptor(std::vector<uint8_t>& descriptor);

 private:
  UniqueFd fd_;
  HidReportFraming framing_;
};

}  // namespace platform
