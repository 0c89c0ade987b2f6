/*
 * Builds command byte strings for a card and takes the answers apart, with helpers for hex output
 * and the day of the year. An answer goes through SplitResponse first, which separates the status
 * word; the data part is what ParseQueryData expects. Nothing is kept between calls, and an answer
 * that is too short gives a default result.
 */
#include "plugins/nfcbp/apdu.h"

#include <cstdio>

namespace Nfc {

namespace {

constexpr size_t kEntrySize = 18;
constexpr size_t kEntryAirport = 2;  // offset of entry 0's airport
// Entry k starts at 2 + 18k and has its date at 16 + 18k: for entry 1 the airport is at 20 and the
// date at 34.
constexpr size_t kEntryDate = 16;    // offset of entry 0's date

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string UidCommand() { return Bytes({0xFF, 0xCA, 0x00, 0x00, 0x00}); }

std::string ApplicationId() { return Bytes({0xA0, 0x00, 0x00, 0x05, 0x49, 0x42, 0x50, 0x01, 0x00}); }

std::string SelectCommand() { return Bytes({0x00, 0xA4, 0x04, 0x00, 0x09}) + ApplicationId(); }

std::string QueryCommand(std::string_view filter) {
  if (filter.size() > 255) filter = filter.substr(0, 255);
  std::string cmd = Bytes({0x80, 0xA2, 0x80, 0x00});
  cmd += static_cast<char>(filter.size());
  cmd.append(filter);
  return cmd;
}

ApduResponse SplitResponse(std::string_view answer) {
  ApduResponse r;
  if (answer.size() < 2) return r;
  r.data.assign(answer.substr(0, answer.size() - 2));
  // The casts keep bytes from 0x80 up from turning negative where char is signed; 90 00 gives 0x90
  // * 256 + 0 = 0x9000.
  r.sw = static_cast<unsigned char>(answer[answer.size() - 2]) * 256u +
         static_cast<unsigned char>(answer[answer.size() - 1]);
  return r;
}

QueryAnswer ParseQueryData(std::string_view data) {
  QueryAnswer a;
  if (data.size() < 2) return a;
  if (data[1] == 'M') {
    a.kind = QueryAnswer::kPass;
    a.pass.assign(data.substr(1));
    return a;
  }
  a.kind = QueryAnswer::kDirectory;
  size_t count = static_cast<unsigned char>(data[0]);
  for (size_t k = 0; k < count; ++k) {
    size_t start = kEntryAirport + kEntrySize * k;
    // The count byte may promise more than arrived: with a count of 2 and 30 bytes, entry 0 ends
    // at 20 and is kept, while entry 1 would end at 38 and stops the loop.
    if (start + kEntrySize > data.size()) break;
    a.entries.push_back({std::string(data.substr(start, 3)),
                         std::string(data.substr(kEntryDate + kEntrySize * k, 3))});
  }
  return a;
}

std::string HexUpper(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  char buf[16];
  for (size_t off = 0; off < bytes.size(); off += 16) {
    // The offset shows its low 16 bits and starts again at 0000 after 65536 bytes.
    std::snprintf(buf, sizeof buf, "\n  %04X  ", static_cast<unsigned>(off & 0xFFFF));
    out += buf;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < bytes.size()) {
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(bytes[off + i]));
        out += buf;
      } else {
        out += "   ";
      }
    }
    for (size_t i = off; i < off + 16 && i < bytes.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      out += (c < 0x20 || c >= 0x7F) ? '.' : static_cast<char>(c);
    }
  }
  return out;
}

std::string DayOfYear(int year, int month, int day) {
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1 || month > 12) month = 1;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // March 1st of a leap year: 59 + 1 + 1 = 61, giving "061".
  int yday = before[month - 1] + day + (leap && month > 2 ? 1 : 0);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", yday);
  return buf;
}

}  // namespace Nfc
