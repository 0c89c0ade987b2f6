#pragma once
// What a simulated HID device is and does, apart from the file system: its
// identity and report descriptor, the queue of input reports, the output
// reports it received, and the little the emulated hardware does with them.
// No I/O here.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/hidraw.h"

namespace hidsim {

using Bytes = std::vector<uint8_t>;

enum class Kind { Adapter, Newland, Xenon, Keyboard, Custom };

const char* kind_name(Kind kind);

// Everything `plug` can set.
struct DeviceConfig {
  Kind kind = Kind::Adapter;
  uint16_t bus = 3;  // USB
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  Bytes descriptor;
  bool busy = false;   // open() fails with EBUSY (held exclusively elsewhere)
  bool sysfs = true;   // write the fake sysfs tree (else: ioctls only)
  bool usb = true;     // give the HID device a USB parent with its strings
  bool echo = false;   // adapter: output payload comes back as input
  int node = -1;       // wanted hidraw number, -1: lowest free
};

// Builds the config of a device of `kind` ("adapter", "newland", "xenon",
// "keyboard", "custom") from key=value options. False with `error` set on a
// bad kind, key or value.
bool make_config(const std::string& kind, const std::vector<std::string>& options,
                 DeviceConfig& config, std::string& error);

// Report descriptors of the emulated hardware. Sizes include the ID byte.
Bytes adapter_descriptor(size_t in_length, size_t out_length);
Bytes scanner_descriptor(size_t in_length, size_t out_length);
Bytes keyboard_descriptor();

// Adapter input reports (ID byte 0 first, `in_length` bytes each) carrying
// `payload` with the given control byte; an empty payload gives one modem
// report.
std::vector<Bytes> adapter_data_reports(size_t in_length, uint8_t control, const Bytes& payload);
// The adapter's in-band version request with `command` (0x23 asks).
Bytes adapter_version_request(size_t in_length, uint8_t command);
// Scanner input reports for one scan: Newland data from offset 2 (more-flag
// bit 0 at offset 63), Xenon data from offset 5 (more-flag non-zero).
std::vector<Bytes> scanner_reports(Kind kind, size_t in_length, uint8_t report_id, const Bytes& scan);

class SimDevice {
 public:
  explicit SimDevice(DeviceConfig config);

  const DeviceConfig& config() const { return config_; }
  const platform::HidDescriptorSummary& summary() const { return summary_; }
  size_t input_length() const { return summary_.input_length; }
  size_t output_length() const { return summary_.output_length; }
  uint8_t input_report_id() const { return input_report_id_; }

  // Queues an input report given ID byte first. False with `error` when it
  // does not fit the device (unnumbered devices take only ID 0).
  bool queue_input(const Bytes& report, std::string& error);
  bool has_input() const { return !inputs_.empty(); }
  // The next report as hidraw delivers it (no ID byte on unnumbered devices).
  Bytes take_input();

  // An output report as written to the node (ID byte first). Returns input
  // reports the hardware answers with (adapter echo).
  std::vector<Bytes> on_output(const Bytes& report);
  std::vector<Bytes> take_outputs();
  size_t outputs_seen() const { return outputs_seen_; }
  size_t outputs_waiting() const { return outputs_.size(); }

  // "dtr=.. rts=.. ..." for the `state` command.
  std::string state_text() const;

 private:
  DeviceConfig config_;
  platform::HidDescriptorSummary summary_;
  uint8_t input_report_id_ = 0;
  std::deque<Bytes> inputs_;   // ID byte first
  std::vector<Bytes> outputs_;  // received, not yet fetched
  size_t outputs_seen_ = 0;
  int dtr_ = 0;                // adapter: from the last output report
  int rts_ = 0;
  std::string version_;        // adapter: from the last version reply
  Bytes host_data_;            // Xenon: payload of output reports 0xFD
};

// Text helpers of the command protocol.
std::string to_hex(const Bytes& bytes);
// "0a0B..", "hex:..", or "text:..." (bytes as they stand). False on bad hex.
bool parse_data(const std::string& token, Bytes& out);
// Splits a command line at blanks; "..." groups, with \\ \" \n \r \t \xNN.
// False with `error` on an unterminated quote or bad escape.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error);
// Unsigned number in decimal or 0x-hexadecimal.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out);

}  // namespace hidsim
