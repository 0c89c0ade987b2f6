#include "dispatcher/devices/orvan_rud_uzi_dev.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kolvane_version.h"
#include "platform/winerror.h"

namespace devices {

namespace rud_uzi {

namespace {
constexpr size_t kMarkerOffset = 3;     // 0x0701, little-endian
constexpr size_t kCommandOffset = 5;
constexpr size_t kTrailerOffset = 31;   // 0x1B0C, little-endian
constexpr size_t kVersionTextOffset = 9;
constexpr size_t kVersionTextRoom = kTrailerOffset - kVersionTextOffset;  // 22, with the NUL
constexpr size_t kRequestMin = 33;      // the trailer is the last field
}  // namespace

uint8_t ControlByte(int dtr, int rts) {
  return static_cast<uint8_t>((dtr ? kDtr : 0) | (rts ? kRts : 0));
}

bool IsVersionRequest(const uint8_t* report, size_t in) {
  // The length test comes first because the checks read up to offset 32, which a report of 33
  // bytes just holds.
  return in > 32 && in >= kRequestMin && report[2] == 0 && report[kMarkerOffset] == 0x01 &&
         report[kMarkerOffset + 1] == 0x07 && report[kTrailerOffset] == 0x0C && report[kTrailerOffset + 1] == 0x1B;
}

// The request must have passed IsVersionRequest, since its bytes up to offset 32 are copied
// without a length check. Offset 2 stays 0, so the reply announces no payload.
std::vector<uint8_t> VersionReply(const uint8_t* request, size_t out, uint8_t control,
                                  const std::array<unsigned, 4>& version) {
  if (out < kRequestMin) return {};
  std::vector<uint8_t> reply(out, 0);
  reply[1] = control;
  reply[kMarkerOffset] = request[kMarkerOffset];
  reply[kMarkerOffset + 1] = request[kMarkerOffset + 1];
  reply[kCommandOffset] = request[kCommandOffset];
  reply[7] = static_cast<uint8_t>(version[0]);
  reply[8] = static_cast<uint8_t>(version[1]);
  char text[kVersionTextRoom];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", version[0], version[1], version[2], version[3]);
  std::memcpy(reply.data() + kVersionTextOffset, text, std::strlen(text) + 1);
  reply[kTrailerOffset] = request[kTrailerOffset];
  reply[kTrailerOffset + 1] = request[kTrailerOffset + 1];
  return reply;
}

std::array<unsigned, 4> ProgramVersion() {
  return {KOLVANE_VERSION_MAJOR, KOLVANE_VERSION_MINOR, KOLVANE_VERSION_PATCH, KOLVANE_VERSION_BUILD};
}

}  // namespace rud_uzi

using namespace rud_uzi;

uint32_t OrvanRudUziDev::OutputLength(const char* caller) {
  const uint32_t out = info.caps.OutputReportByteLength;
  // Exactly kHeader bytes pass: that is enough for a modem report, and Write checks for payload
  // room itself.
  if (out < kHeader) {
    SetLastError(ERROR_INVALID_PARAMETER);
    traceError("%s : General error: System reported chunk size %u, need at least %zu", caller, out, kHeader);
    return 0;
  }
  return out;
}

DevResult OrvanRudUziDev::SendModemReport(int dtr, int rts, const char* caller) {
  if (IsClosed()) return DEV_NOT_OPEN;
  const uint32_t out = OutputLength(caller);
  if (out == 0) return DEV_ERROR;
  auto report = std::make_unique<uint8_t[]>(out);  // zeroed
  report[1] = ControlByte(dtr, rts);
  traceDump(4, "HID Package Write: ", report.get() + 1, out - 1);
  return WriteChunk(report.get(), out, LineWriteLimit());
}

DevResult OrvanRudUziDev::ApplyDTR(int value) {
  // The control byte holds both lines, so RTS goes along as it stands; a 0 bit would switch it
  // off.
  DevResult r = SendModemReport(value, GetRTS(), "ApplyDTR()");
  if (value != GetDTR()) traceDetail("DTR=%d", value);
  return r;
}

DevResult OrvanRudUziDev::ApplyRTS(int value) {
  DevResult r = SendModemReport(GetDTR(), value, "ApplyRTS()");
  if (value != GetRTS()) traceDetail("RTS=%d", value);
  return r;
}

DevResult OrvanRudUziDev::OnDSR(int value) {
  if (value != GetDSR()) traceDetail("DSR=%d", value);
  return DEV_OK;
}

DevResult OrvanRudUziDev::OnCTS(int value) {
  if (value != GetCTS()) traceDetail("CTS=%d", value);
  return DEV_OK;
}

DevResult OrvanRudUziDev::Read(void* buffer, uint32_t& length, int timeoutMs) {
  if (IsClosed()) return DEV_NOT_OPEN;
  const uint32_t in = info.caps.InputReportByteLength;
  if (in == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    traceError("Read() : General error: System reported chunk size %u", in);
    return DEV_ERROR;
  }
  auto report = std::make_unique<uint8_t[]>(in);
  DevResult r = ReadChunk(report.get(), in, timeoutMs);
  if (r != DEV_OK) return r;
  if (in < 2) {
    length = 0;
    return DEV_OK;
  }
  traceDump(4, "HID Package Read: ", report.get() + 1, in - 1);
  const uint8_t control = report[1];
  // The lines are taken over before the payload is checked, so they follow the report even if the
  // read fails below for lack of buffer space.
  SetCTS(control & kRts);
  SetDSR(control & kDtr);

  // A count larger than the report is cut to what the report holds.
  const uint32_t room = in > kHeader ? in - kHeader : 0;
  uint32_t payload = in > 2 ? report[2] : 0;
  // A 64-byte report has room for 61 bytes; an announced 200 is cut to 61, which keeps the memcpy
  // below inside the report.
  if (payload > room) {
    traceWarning("Read() : Report announces %u bytes but holds %u; cut to %u", payload, room, room);
    payload = room;
  }
  if (length < payload) {
    traceError("Read() : Supplied buffer too small. Passed %d, need to store %d bytes", static_cast<int>(length),
               static_cast<int>(payload));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return DEV_ERROR;
  }
  // A request announces no payload, so its markers are not delivered as serial data, and serial
  // data that happens to contain them is not answered.
  if (payload == 0 && IsVersionRequest(report.get(), in) && report[5] == kVersionCommand) {
    const uint32_t out = info.caps.OutputReportByteLength;
    std::vector<uint8_t> reply = VersionReply(report.get(), out, ControlByte(GetDTR(), GetRTS()), ProgramVersion());
    if (reply.empty()) {
      traceWarning("Read() : Version request, but output reports of %u bytes cannot carry the reply", out);
    } else {
      traceDump(4, "HID Package Write: ", reply.data() + 1, reply.size() - 1);
      WriteChunk(reply.data(), static_cast<uint32_t>(reply.size()), -1);
    }
  }
  length = payload;
  if (payload) std::memcpy(buffer, report.get() + kHeader, payload);
  return DEV_OK;
}

DevResult OrvanRudUziDev::Write(const void* buffer, uint32_t& length, int timeoutMs) {
  if (IsClosed()) return DEV_NOT_OPEN;
  if (length == 0) return DEV_OK;
  const uint32_t out = OutputLength("Write()");
  if (out == 0) {
    length = 0;
    return DEV_ERROR;
  }
  // payloadLength is one byte: larger reports carry at most 255 bytes each.
  const uint32_t chunk = std::min<uint32_t>(out - kHeader, 255);
  if (chunk == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    traceError("Write() : General error: System reported chunk size %u, no room for data", out);
    length = 0;
    return DEV_ERROR;
  }
  auto report = std::make_unique<uint8_t[]>(out);  // zeroed once
  const auto* data = static_cast<const uint8_t*>(buffer);
  uint32_t sent = 0;
  while (sent < length) {
    // With 64-byte reports, 150 bytes go out as 61, 61 and 28.
    const uint32_t n = std::min(chunk, length - sent);
    report[0] = 0;
    // Read anew for each report, so a line changed during a long write is not set back by the next
    // report.
    report[1] = ControlByte(GetDTR(), GetRTS());
    report[2] = static_cast<uint8_t>(n);
    std::memcpy(report.get() + kHeader, data + sent, n);
    DevResult r = WriteChunk(report.get(), out, timeoutMs);
    if (r != DEV_OK) {
      // Only reports that WriteChunk accepted count, so length tells the caller where to resume.
      length = sent;
      return r;
    }
    traceDump(4, "HID Package Write: ", report.get(), out);
    sent += n;
  }
  length = sent;
  return DEV_OK;
}

}  // namespace devices
