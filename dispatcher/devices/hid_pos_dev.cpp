/*
 * Turns the 64-byte reports of two kinds of scanner into one framed block per scan, and sends host
 * bytes to the Xenon kind. A read passes through ReadScan, which joins the reports, FrameScan,
 * which marks and escapes the data, and Deliver, which copies the block out. XenonHidDev also
 * takes text commands that change its ControlSettings; the kControlEnable setting decides whether
 * other writes reach the device and whether unrecognised scans are passed on. DTR and RTS together
 * switch its trigger.
 */
#include "dispatcher/devices/hid_pos_dev.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dispatcher/config/text.h"
#include "platform/winerror.h"

namespace devices {

namespace {

constexpr uint32_t kPosReport = 64;
// Index of the continuation flag and also the end of the data area: a report holds up to 63 - 2 =
// 61 data bytes for Newland and 63 - 5 = 58 for Xenon.
constexpr size_t kMoreFlag = 63;
constexpr size_t kNewlandData = 2;
constexpr size_t kXenonData = 5;
constexpr uint8_t kHostReportId = 0xFD;
constexpr uint32_t kHostRoom = 62;

// Reads the reports of one scan and joins their data. A data length that
// reaches past the data area is cut to it.
DevResult ReadScan(HidBaseDev& dev, size_t dataOffset, bool xenon, int timeoutMs, std::vector<uint8_t>& scan) {
  if (dev.IsClosed()) return DEV_NOT_OPEN;
  const uint32_t size = dev.Info().caps.InputReportByteLength;
  // The reports are read into a fixed 64-byte buffer, so a device whose descriptor gives another
  // size is refused before anything is read.
  if (size != kPosReport) {
    dev.traceError("Read() : General error: System reported chunk size %d, expected %d", static_cast<int>(size),
                   static_cast<int>(kPosReport));
    dev.SetLastError(ERROR_INVALID_PARAMETER);
    return DEV_ERROR;
  }
  uint8_t report[kPosReport];
  bool more;
  // The time limit starts afresh for each report, so a scan of three reports may take up to three
  // times timeoutMs. After an error part way the callers drop what was joined so far.
  do {
    DevResult r = dev.ReadChunk(report, kPosReport, timeoutMs);
    if (r != DEV_OK) return r;
    size_t n = report[1];
    const size_t room = kMoreFlag - dataOffset;
    if (n > room) {
      dev.traceWarning("Read() : Report announces %zu bytes but holds %zu; cut to %zu", n, room, room);
      n = room;
    }
    scan.insert(scan.end(), report + dataOffset, report + dataOffset + n);
    // Xenon continues on any non-zero flag, Newland only on bit 0: 0x02 means more to come for
    // Xenon but the end for Newland.
    more = xenon ? report[kMoreFlag] != 0 : (report[kMoreFlag] & 0x01) != 0;
  } while (more);
  return DEV_OK;
}

// Steps 4 and 5 of a scanner read: the block into the caller's buffer.
DevResult Deliver(HidBaseDev& dev, const std::vector<uint8_t>& block, void* buffer, uint32_t& length) {
  // The reports have already been taken from the device, so a scan refused here is lost; length
  // keeps the caller's value.
  if (length < block.size()) {
    dev.traceError("Read() : Supplied buffer too small. Passed %d, need to store %d bytes", static_cast<int>(length),
                   static_cast<int>(block.size()));
    dev.SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return DEV_ERROR;
  }
  std::memset(buffer, 0, length);
  if (!block.empty()) std::memcpy(buffer, block.data(), block.size());
  length = static_cast<uint32_t>(block.size());
  return DEV_OK;
}

}  // namespace

// For framed data of two bytes or more, STX and ETX replace the first and last byte. Control bytes
// and bytes from 0x80 up get a DLE in front, so STX 'A' 0x0D ETX becomes STX 'A' DLE 0x0D ETX. DLE
// itself is below 0x20, so one in the data is doubled and stays distinct from an escape.
std::vector<uint8_t> FrameScan(const std::vector<uint8_t>& data, bool framed) {
  std::vector<uint8_t> out;
  out.reserve(data.size() * 2 + 2);
  auto begin = data.begin(), end = data.end();
  if (framed && data.size() > 1) {
    ++begin;
    --end;
    out.push_back(STX);
  }
  for (auto it = begin; it != end; ++it) {
    if (*it < 0x20 || *it >= 0x80) out.push_back(DLE);
    out.push_back(*it);
  }
  if (framed) out.push_back(ETX);
  return out;
}

// ---- ControlSettings --------------------------------------------------------

ControlSettings::ControlSettings(const ControlSettings& other) : definitions_(other.definitions_) {
  std::lock_guard<std::mutex> guard(other.lock_);
  values_ = other.values_;
}

ControlSettings& ControlSettings::operator=(const ControlSettings& other) {
  if (this == &other) return *this;
  std::map<std::string, std::string> copy;
  {
    // The two locks are taken one after the other, not nested, so a = b and b = a on two threads
    // cannot deadlock.
    std::lock_guard<std::mutex> guard(other.lock_);
    copy = other.values_;
  }
  std::lock_guard<std::mutex> guard(lock_);
  values_ = std::move(copy);
  return *this;
}

void ControlSettings::ResetToDefaults() {
  std::lock_guard<std::mutex> guard(lock_);
  values_.clear();
  for (const auto& [key, def] : definitions_) values_[key] = def.defaultValue;
}

std::string ControlSettings::GetText(const std::string& key, const std::string& defaultValue) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(key);
  return it == values_.end() ? defaultValue : it->second;
}

bool ControlSettings::GetBool(const std::string& key, bool defaultValue) const {
  // GetText takes lock_, which is not recursive, so it must not be held here. A text other than 0
  // or 1 gives the default.
  const std::string text = GetText(key, "");
  if (text == "0") return false;
  if (text == "1") return true;
  return defaultValue;
}

// The key is the text up to the first '=', prefix included. Without '=' the command only queries;
// with it, the value ends at a second '=', so key=1=2 offers 1. The reply shows the value held
// afterwards, which for a refused boolean is the old one. False means the text is no known
// command.
bool ControlSettings::HandleCommand(const std::string& text, std::string& reply) {
  reply.clear();
  if (text.size() < 5 || text.compare(0, 5, "ORVAN") != 0) return false;
  const size_t eq = text.find('=');
  const std::string key = text.substr(0, eq);
  auto def = definitions_.find(key);
  if (def == definitions_.end()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (eq != std::string::npos) {
    const size_t second = text.find('=', eq + 1);
    const std::string value = text.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
    switch (def->second.type) {
      case TEXT: values_[key] = value; break;
      case BOOLEAN:
        if (value == "0" || value == "1") values_[key] = value;
        break;
      case INTEGER: values_[key] = std::to_string(text::atoi(value)); break;
      default: break;
    }
  }
  auto it = values_.find(key);
  reply = key + "=" + (it == values_.end() ? std::string() : it->second);
  return true;
}

// ---- Newland ----------------------------------------------------------------

DevResult NewlandHidDev::Read(void* buffer, uint32_t& length, int timeoutMs) {
  std::vector<uint8_t> scan;
  DevResult r = ReadScan(*this, kNewlandData, false, timeoutMs, scan);
  if (r != DEV_OK) return r;
  return Deliver(*this, FrameScan(scan, true), buffer, length);
}

DevResult NewlandHidDev::Write(const void*, uint32_t&, int) { return IsClosed() ? DEV_NOT_OPEN : DEV_OK; }

// ---- Xenon ------------------------------------------------------------------

XenonHidDev::XenonHidDev(const std::string& address, const std::string& traceName) : HidBaseDev(address, traceName) {}

XenonHidDev::XenonHidDev(const HidDeviceInfo& info) : HidBaseDev(info) {}

XenonHidDev::XenonHidDev(const XenonHidDev& other)
    : HidBaseDev(other),
      lastTriggerMode_(other.lastTriggerMode_),
      usePresentationMode_(other.usePresentationMode_),
      repeatedModeSet_(other.repeatedModeSet_),
      enableCommand_(other.enableCommand_),
      disableCommand_(other.disableCommand_),
      configText_(other.configText_) {
  control_ = other.control_;
}

XenonHidDev& XenonHidDev::operator=(const XenonHidDev& other) {
  if (this == &other) return *this;
  // The base goes first: it throws when other has an open handle, before any field here has
  // changed.
  HidBaseDev::operator=(other);
  lastTriggerMode_ = other.lastTriggerMode_;
  usePresentationMode_ = other.usePresentationMode_;
  repeatedModeSet_ = other.repeatedModeSet_;
  enableCommand_ = other.enableCommand_;
  disableCommand_ = other.disableCommand_;
  configText_ = other.configText_;
  control_ = other.control_;
  return *this;
}

DevResult XenonHidDev::OpenDevice() {
  // -1 equals neither 0 nor 1, so the first trigger switch after an open is not skipped as a
  // repeat.
  lastTriggerMode_ = -1;
  control_.ResetToDefaults();
  return HidBaseDev::OpenDevice();
}

DevResult XenonHidDev::Read(void* buffer, uint32_t& length, int timeoutMs) {
  std::vector<uint8_t> scan;
  DevResult r = ReadScan(*this, kXenonData, true, timeoutMs, scan);
  if (r != DEV_OK) return r;
  const bool framed = !scan.empty() && scan[0] == STX;
  r = Deliver(*this, FrameScan(scan, framed), buffer, length);
  if (r != DEV_OK) return r;
  // Without kControlEnable, a scan that is not a symbology frame is swallowed: the read succeeds
  // with zero bytes, though the buffer has been written.
  if (!control_.GetBool(kControlEnable, false) && IsNotSymbologyFrame(static_cast<const uint8_t*>(buffer), length))
    length = 0;
  return DEV_OK;
}

bool XenonHidDev::IsNotSymbologyFrame(const uint8_t* data, uint32_t length) {
  return !(length > 4 && data[0] == STX && data[1] == ']' && data[length - 1] == ETX);
}

DevResult XenonHidDev::Write(const void* buffer, uint32_t& length, int timeoutMs) {
  std::string reply;
  const std::string text = length ? std::string(static_cast<const char*>(buffer), length) : std::string();
  const bool handled = control_.HandleCommand(text, reply);
  SetReplyText(reply);
  if (handled) return DEV_OK;
  // With control off, text that is no command is dropped, yet the caller gets DEV_OK and an
  // unchanged length.
  if (control_.GetBool(kControlEnable, false)) return WriteRaw(buffer, length, timeoutMs);
  return DEV_OK;
}

DevResult XenonHidDev::WriteRaw(const void* buffer, uint32_t& length, int timeoutMs) {
  if (IsClosed()) return DEV_NOT_OPEN;
  uint8_t report[kPosReport] = {};
  report[0] = kHostReportId;
  const auto* data = static_cast<const uint8_t*>(buffer);
  uint32_t sent = 0;
  // 130 bytes go out as reports of 62, 62 and 6. After a failure, length tells how many bytes the
  // earlier reports carried.
  while (sent < length) {
    const uint32_t n = std::min(kHostRoom, length - sent);
    report[1] = static_cast<uint8_t>(n);
    std::memcpy(report + 2, data + sent, n);
    DevResult r = WriteChunk(report, kPosReport, timeoutMs);
    if (r != DEV_OK) {
      length = sent;
      return r;
    }
    traceDump(4, "HID POS Package Write: ", report, kPosReport);
    sent += n;
  }
  length = sent;
  return DEV_OK;
}

DevResult XenonHidDev::SetTriggerMode(int enable) {
  if (!usePresentationMode_) return DEV_NOT_OPEN;  // trigger switching not in use
  if (!repeatedModeSet_ && enable == lastTriggerMode_) return DEV_OK;
  std::string command = {static_cast<char>(SYN), 'M', '\r'};
  command += enable ? enableCommand_ : disableCommand_;
  command += '!';
  uint32_t length = static_cast<uint32_t>(command.size());
  DevResult r = WriteRaw(command.data(), length, -1);
  // Remembered only after success, so a failed switch is sent again when the same mode is next
  // asked for.
  if (r == DEV_OK) lastTriggerMode_ = enable;
  return r;
}

DevResult XenonHidDev::ApplyDTR(int value) {
  // The trigger is on only when both lines are. The result is ignored, so the line change succeeds
  // even when trigger switching is not in use or the write fails.
  SetTriggerMode(value && GetRTS() ? 1 : 0);
  return DEV_OK;
}

DevResult XenonHidDev::ApplyRTS(int value) {
  SetTriggerMode(GetDTR() && value ? 1 : 0);
  return DEV_OK;
}

void XenonHidDev::Configure(const std::string& text) {
  configText_ = text;
  usePresentationMode_ = false;
  std::map<std::string, std::string> entries;
  size_t pos = 0;
  for (;;) {
    const size_t bar = text.find('|', pos);
    const std::string entry = text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    const size_t eq = entry.find('=');
    // Splitting at the first '=' lets a value contain more of them. A repeated key keeps its last
    // value, and an entry without '=' is skipped.
    if (eq != std::string::npos) entries[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  for (const auto& [key, value] : entries) {
    if (key == "use-presentation-mode") usePresentationMode_ = text::atoi(value) > 0;
    else if (key == "repeated-mode-set") repeatedModeSet_ = text::atoi(value) > 0;
    else if (key == "enable-cmd") enableCommand_ = value;
    else if (key == "disable-cmd") disableCommand_ = value;
  }
  traceDetail("Use presentation mode = %s", usePresentationMode_ ? "yes" : "no");
  traceDetail("Repeated mode set = %s", repeatedModeSet_ ? "yes" : "no");
  traceDetail("Enable command = %s", enableCommand_.c_str());
  traceDetail("Disable command = %s", disableCommand_.c_str());
}

}  // namespace devices
