/*
 * Turns a device kind and key=value options into a configuration with a report descriptor, then
 * models the device's report traffic in memory. A SimDevice parses that descriptor once, queues
 * input reports until they are taken, and records output reports, from which it also derives its
 * line states, version text or host data. The report builders split payloads into reports whose
 * byte 0 is the report ID, the form that queue_input expects. The text helpers at the end break a
 * line into tokens and decode numbers and data.
 */
#include "sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hidsim {
namespace {

// Report Count item for `count` 8-bit fields (one or two data bytes).
void append_count(Bytes& d, size_t count) {
  // Counts up to 255 fit the one-byte item 0x95; larger ones need 0x96 with the low byte first, so
  // 4095 (0x0FFF) becomes 96 FF 0F.
  if (count <= 0xFF) {
    d.insert(d.end(), {0x95, static_cast<uint8_t>(count)});
  } else {
    d.insert(d.end(), {0x96, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)});
  }
}

// The result tells whether the word was recognised, not what it means; the comma expression sets
// out first and then yields true. Other spellings, capitals included, leave out unchanged.
bool option_flag(const std::string& value, bool& out) {
  if (value == "1" || value == "yes" || value == "on") return out = true, true;
  if (value == "0" || value == "no" || value == "off") return out = false, true;
  return false;
}

// Includes the report ID byte, and limits the in= and out= options as well as queue_input.
constexpr size_t kMaxReport = 4096;

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Adapter: return "adapter";
    case Kind::Newland: return "newland";
    case Kind::Xenon: return "xenon";
    case Kind::Keyboard: return "keyboard";
    case Kind::Custom: return "custom";
  }
  return "?";
}

// Both lengths include the leading report ID byte, which is not a field of the descriptor, so the
// default 64 declares 63 fields. A length of 0 would wrap in the subtraction; make_config lets
// nothing below 2 through.
Bytes adapter_descriptor(size_t in_length, size_t out_length) {
  Bytes d = {0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
             0x09, 0x01,        // Usage (1)
             0xA1, 0x01,        // Collection (Application)
             0x15, 0x00,        //   Logical Minimum (0)
             0x26, 0xFF, 0x00,  //   Logical Maximum (255)
             0x75, 0x08};       //   Report Size (8)
  append_count(d, in_length - 1);
  d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});  // Usage (1), Input (Data,Var,Abs)
  append_count(d, out_length - 1);
  d.insert(d.end(), {0x09, 0x02, 0x91, 0x02});  // Usage (2), Output (Data,Var,Abs)
  d.push_back(0xC0);                            // End Collection
  return d;
}

// Other code depends on these two report IDs: the constructor picks 2 as the input ID of the
// scanner kinds, and on_output collects Xenon host data only from reports that start with 0xFD.
Bytes scanner_descriptor(size_t in_length, size_t out_length) {
  Bytes d = {0x05, 0x8C,        // Usage Page (Bar Code Scanner)
             0x09, 0x02,        // Usage (Bar Code Scanner)
             0xA1, 0x01,        // Collection (Application)
             0x85, 0x02,        //   Report ID (2): scan data
             0x15, 0x00,        //   Logical Minimum (0)
             0x26, 0xFF, 0x00,  //   Logical Maximum (255)
             0x75, 0x08};       //   Report Size (8)
  append_count(d, in_length - 1);
  d.insert(d.end(), {0x09, 0xFE, 0x81, 0x02});  // Usage (0xFE), Input (Data,Var,Abs)
  d.insert(d.end(), {0x85, 0xFD});              // Report ID (0xFD): host data
  append_count(d, out_length - 1);
  d.insert(d.end(), {0x09, 0xFF, 0x91, 0x02});  // Usage (0xFF), Output (Data,Var,Abs)
  d.push_back(0xC0);
  return d;
}

Bytes keyboard_descriptor() {
  // The boot keyboard of the HID class definition: 8-byte input, LED output.
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
          0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
          0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
          0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
          0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

// On false, error holds the reason and config may be partly filled, so it must not be used.
// Options apply in order, and a repeated key keeps its last value.
bool make_config(const std::string& kind, const std::vector<std::string>& options, DeviceConfig& config,
                 std::string& error) {
  config = DeviceConfig{};
  size_t in = 64, out = 64;
  bool have_descriptor = false;
  // Default identity of each kind; options may override every field.
  struct Identity {
    const char* name;
    Kind kind;
    uint16_t vendor_id, product_id;
    const char *manufacturer, *product, *serial;
  };
  static const Identity kIdentities[] = {
      {"adapter", Kind::Adapter, 0x2F4A, 0x0001, "Orvan", "RUD-UZI HID Serial", "RU0001"},
      {"newland", Kind::Newland, 0x1EAB, 0x1D06, "Newland Auto-ID", "NLS HID POS", "NL0001"},
      {"xenon", Kind::Xenon, 0x0C2E, 0x0B61, "Honeywell Imaging & Mobility", "Xenon HID POS", "XE0001"},
      {"keyboard", Kind::Keyboard, 0x04D9, 0x1603, "Generic", "USB Keyboard", ""},
      {"custom", Kind::Custom, 0xFFFF, 0x0001, "", "Custom HID", ""},
  };
  const Identity* id = nullptr;
  for (const Identity& i : kIdentities)
    if (kind == i.name) id = &i;
  if (!id) {
    error = "unknown device kind \"" + kind + "\" (adapter, newland, xenon, keyboard, custom)";
    return false;
  }
  config.kind = id->kind;
  config.vendor_id = id->vendor_id;
  config.product_id = id->product_id;
  config.manufacturer = id->manufacturer;
  config.product = id->product;
  config.serial = id->serial;
  for (const std::string& opt : options) {
    // Splits at the first equals sign, so the value may contain more of them: serial=a=b sets the
    // serial to a=b.
    auto eq = opt.find('=');
    if (eq == std::string::npos) {
      error = "option \"" + opt + "\" is not key=value";
      return false;
    }
    const std::string key = opt.substr(0, eq), value = opt.substr(eq + 1);
    unsigned long n = 0;
    bool flag = false;
    // Returns false itself, so a failed check can set error and leave in one statement.
    auto bad = [&](const char* why) {
      error = "option " + key + "=\"" + value + "\": " + why;
      return false;
    };
    if (key == "vid" || key == "pid") {
      if (!parse_number(value, 0xFFFF, n)) return bad("not a 16-bit number");
      (key == "vid" ? config.vendor_id : config.product_id) = static_cast<uint16_t>(n);
    } else if (key == "bus") {
      if (!parse_number(value, 0xFFFF, n)) return bad("not a 16-bit number");
      config.bus = static_cast<uint16_t>(n);
    } else if (key == "manufacturer") {
      config.manufacturer = value;
    } else if (key == "product") {
      config.product = value;
    } else if (key == "serial") {
      config.serial = value;
    } else if (key == "in" || key == "out") {
      // Two is the smallest size that holds the report ID byte and one data byte.
      if (!parse_number(value, kMaxReport, n) || n < 2) return bad("report size must be 2 to 4096");
      (key == "in" ? in : out) = n;
    } else if (key == "node") {
      if (!parse_number(value, 9999, n)) return bad("not a node number");
      config.node = static_cast<int>(n);
    } else if (key == "descriptor") {
      if (!parse_data(value, config.descriptor)) return bad("not hexadecimal");
      // A separate flag is needed because parse_data accepts an empty value, so an empty
      // descriptor may still have been given.
      have_descriptor = true;
    } else if (key == "busy" || key == "sysfs" || key == "usb" || key == "echo") {
      if (!option_flag(value, flag)) return bad("expected 0 or 1");
      (key == "busy" ? config.busy : key == "sysfs" ? config.sysfs : key == "usb" ? config.usb : config.echo) = flag;
    } else {
      error = "unknown option \"" + key + "\"";
      return false;
    }
  }
  // A given descriptor wins, and in= and out= then have no effect beyond their range check. The
  // built-in keyboard descriptor ignores them as well.
  if (!have_descriptor) {
    switch (config.kind) {
      case Kind::Adapter: config.descriptor = adapter_descriptor(in, out); break;
      case Kind::Newland:
      case Kind::Xenon: config.descriptor = scanner_descriptor(in, out); break;
      case Kind::Keyboard: config.descriptor = keyboard_descriptor(); break;
      case Kind::Custom:
        error = "a custom device needs descriptor=<hex>";
        return false;
    }
  }
  return true;
}

// Byte 0 stays 0, byte 1 is the control byte, byte 2 the payload count, and the payload starts at
// byte 3. With 64-byte reports room is 61, so 100 payload bytes make two reports, carrying 61 and
// 39, each zero-padded to full length.
std::vector<Bytes> adapter_data_reports(size_t in_length, uint8_t control, const Bytes& payload) {
  std::vector<Bytes> reports;
  const size_t room = in_length > 3 ? in_length - 3 : 0;
  size_t sent = 0;
  // Runs once even for an empty payload, giving a report that carries just the control byte. The
  // room test ends the loop when no payload fits, since sent would then never advance.
  do {
    Bytes r(in_length, 0);
    size_t n = std::min(room, payload.size() - sent);
    if (in_length > 1) r[1] = control;
    if (in_length > 2) r[2] = static_cast<uint8_t>(n);
    std::copy_n(payload.begin() + static_cast<long>(sent), n, r.begin() + 3);
    sent += n;
    reports.push_back(std::move(r));
  } while (sent < payload.size() && room > 0);
  return reports;
}

Bytes adapter_version_request(size_t in_length, uint8_t command) {
  // At least 33 bytes, so that the fixed writes up to index 32 stay in bounds; the resize below
  // then brings the report to the device's length.
  Bytes r(std::max<size_t>(in_length, 33), 0);
  r[3] = 0x01;
  r[4] = 0x07;
  r[5] = command;
  r[31] = 0x0C;
  r[32] = 0x1B;
  r.resize(in_length);
  return r;
}

// Byte 1 holds the data count; the data starts at byte 5 for Xenon and at byte 2 otherwise. For
// 64-byte Xenon reports room is 63 - 5 = 58, so a 100-byte scan becomes a part of 58 with the
// more-flag set and a part of 42 without it. An empty scan still gives one report, with count 0.
std::vector<Bytes> scanner_reports(Kind kind, size_t in_length, uint8_t report_id, const Bytes& scan) {
  std::vector<Bytes> reports;
  const size_t offset = kind == Kind::Xenon ? 5 : 2;
  // A report too short for the more-flag at offset 63 carries one part only.
  const bool has_flag = in_length >= 64;
  // Data stops before byte 63 even in longer reports, because the more-flag sits there.
  const size_t end = has_flag ? 63 : in_length;
  const size_t room = end > offset ? end - offset : 0;
  size_t sent = 0;
  do {
    Bytes r(std::max<size_t>(in_length, 2), 0);
    size_t n = std::min(room, scan.size() - sent);
    r[0] = report_id;
    r[1] = static_cast<uint8_t>(n);
    std::copy_n(scan.begin() + static_cast<long>(sent), n, r.begin() + static_cast<long>(offset));
    sent += n;
    // Tested after sent has moved on, so the flag stays 0 in the last part.
    if (has_flag && sent < scan.size()) r[63] = 0x01;
    reports.push_back(std::move(r));
  } while (has_flag && sent < scan.size());
  return reports;
}

SimDevice::SimDevice(DeviceConfig config) : config_(std::move(config)) {
  // Reads the member, as the parameter has already been moved from.
  summary_ = platform::parse_report_descriptor(config_.descriptor);
  // The ID of the first input report: scanners answer with it.
  input_report_id_ = summary_.numbered ? (config_.kind == Kind::Newland || config_.kind == Kind::Xenon ? 2 : 1) : 0;
}

// The report must start with its ID byte, or with 0 when the device has unnumbered reports. The ID
// is checked only for zero or non-zero, and the length only against the upper limit.
bool SimDevice::queue_input(const Bytes& report, std::string& error) {
  if (report.empty()) {
    error = "empty input report";
    return false;
  }
  if (report.size() > kMaxReport) {
    error = "input report longer than 4096 bytes";
    return false;
  }
  if (!summary_.numbered && report[0] != 0) {
    error = "this device has unnumbered reports: the first byte must be 0";
    return false;
  }
  if (summary_.numbered && report[0] == 0) {
    error = "this device has numbered reports: report ID 0 is not valid";
    return false;
  }
  inputs_.push_back(report);
  return true;
}

// Call only while an input is queued, since front() on an empty deque is undefined. For unnumbered
// reports the leading 0 that queue_input demanded is dropped, so the result is one byte shorter
// than what was queued.
Bytes SimDevice::take_input() {
  Bytes r = std::move(inputs_.front());
  inputs_.pop_front();
  if (!summary_.numbered) r.erase(r.begin());
  return r;
}

// Records every report, even one that the kind does not interpret, and then updates the state for
// the adapter or Xenon. The returned reports are the device's answers; they are not queued here,
// so the caller has to deliver them. Only an adapter with echo on produces any.
std::vector<Bytes> SimDevice::on_output(const Bytes& report) {
  outputs_.push_back(report);
  ++outputs_seen_;
  std::vector<Bytes> answers;
  if (config_.kind == Kind::Adapter && report.size() >= 3) {
    const uint8_t control = report[1];
    dtr_ = (control & 0x20) ? 1 : 0;
    rts_ = (control & 0x10) ? 1 : 0;
    // Limits the count the sender claims to the bytes present: a 10-byte report that claims 50
    // yields 7.
    const size_t n = std::min<size_t>(report[2], report.size() - 3);
    // A version reply has count 0 and the same markers at 3, 4, 31 and 32 that
    // adapter_version_request writes. The size test must come before the indexing.
    if (n == 0 && report.size() >= 33 && report[3] == 0x01 && report[4] == 0x07 && report[31] == 0x0C &&
        report[32] == 0x1B) {
      std::string text;
      // The text ends at the first zero byte or after byte 30, so it has at most 22 characters.
      for (size_t i = 9; i < 31 && report[i]; ++i) text.push_back(static_cast<char>(report[i]));
      version_ = text;
    }
    if (config_.echo && n > 0 && input_length() > 3) {
      // A loop-back plug: what is sent comes back, DTR seen as DSR, RTS as CTS.
      Bytes payload(report.begin() + 3, report.begin() + 3 + static_cast<long>(n));
      uint8_t echo_control = static_cast<uint8_t>((dtr_ ? 0x20 : 0) | (rts_ ? 0x10 : 0));
      answers = adapter_data_reports(input_length(), echo_control, payload);
    }
  } else if (config_.kind == Kind::Xenon && report.size() >= 2 && report[0] == 0xFD) {
    // Host data adds up over successive reports, again with the claimed count cut to what arrived.
    const size_t n = std::min<size_t>(report[1], report.size() - 2);
    host_data_.insert(host_data_.end(), report.begin() + 2, report.begin() + 2 + static_cast<long>(n));
  }
  return answers;
}

// The swap leaves outputs_ empty, so each report is handed out once; outputs_seen_ is not reset.
std::vector<Bytes> SimDevice::take_outputs() {
  std::vector<Bytes> out;
  out.swap(outputs_);
  return out;
}

std::string SimDevice::state_text() const {
  char buf[128];
  // Here inputs is the number still waiting, while outputs is the total ever received, which
  // take_outputs does not lower.
  std::snprintf(buf, sizeof buf, "kind=%s in=%zu out=%zu numbered=%d inputs=%zu outputs=%zu",
                kind_name(config_.kind), input_length(), output_length(), summary_.numbered ? 1 : 0,
                inputs_.size(), outputs_seen_);
  std::string text = buf;
  if (config_.kind == Kind::Adapter) {
    text += " dtr=" + std::to_string(dtr_) + " rts=" + std::to_string(rts_);
    // The dash keeps a value after the key while no version is known.
    text += " version=" + (version_.empty() ? std::string("-") : version_);
  }
  if (config_.kind == Kind::Xenon) text += " host=" + (host_data_.empty() ? std::string("-") : to_hex(host_data_));
  return text;
}

std::string to_hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Takes text:abc as raw characters, and hex:0aFF or plain 0aFF as the bytes 0A FF. An empty token
// is valid and gives no bytes. On false, out may hold the bytes decoded before the bad digit.
bool parse_data(const std::string& token, Bytes& out) {
  out.clear();
  if (token.rfind("text:", 0) == 0) {
    out.assign(token.begin() + 5, token.end());
    return true;
  }
  std::string hex = token.rfind("hex:", 0) == 0 ? token.substr(4) : token;
  if (hex.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Quotes may open in the middle of a token, and blanks inside them do not split it: product="A B"
// is the single token product=A B. Escapes work only inside quotes. On false, tokens keeps those
// completed before the error.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string token;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] != '"') {
        token.push_back(line[i++]);
        continue;
      }
      ++i;  // opening quote
      for (;;) {
        if (i >= line.size()) {
          error = "unterminated quote";
          return false;
        }
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          token.push_back(c);
          continue;
        }
        if (i >= line.size()) {
          error = "backslash at end of line";
          return false;
        }
        char e = line[i++];
        switch (e) {
          case 'n': token.push_back('\n'); break;
          case 'r': token.push_back('\r'); break;
          case 't': token.push_back('\t'); break;
          case '\\': token.push_back('\\'); break;
          case '"': token.push_back('"'); break;
          case 'x': {
            Bytes b;
            // Exactly two characters are passed, too few for a text: or hex: prefix, so success
            // always means one byte in b.
            if (i + 2 > line.size() || !parse_data(line.substr(i, 2), b)) {
              error = "bad \\x escape";
              return false;
            }
            token.push_back(static_cast<char>(b[0]));
            i += 2;
            break;
          }
          default:
            error = std::string("unknown escape \\") + e;
            return false;
        }
      }
    }
    // Also reached for a bare "", which therefore counts as an empty token.
    tokens.push_back(std::move(token));
  }
  return true;
}

// Rejects a leading sign because strtoul would accept it and wrap a negative number to a large
// one. out changes only on success.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  // The base is chosen here because base 0 would read a leading zero as octal; this way 010 is ten
  // and 0x10 is sixteen. A lone 0x fails, as parsing stops at the x.
  unsigned long v = std::strtoul(text.c_str(), &end, text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace hidsim
