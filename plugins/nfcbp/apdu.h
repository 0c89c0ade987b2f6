// Commands of the boarding-pass application and the parsing of its answers.
// Pure functions: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Nfc {

inline constexpr unsigned kSwSuccess = 0x9000;

// FF CA 00 00 00: the card's identifier.
std::string UidCommand();
// The application identifier A0 00 00 05 49 42 50 01 00.
std::string ApplicationId();
// 00 A4 04 00 09 + the application identifier.
std::string SelectCommand();
// 80 A2 80 00 Lc filter. Lc is one byte, so a filter is cut at 255 bytes.
std::string QueryCommand(std::string_view filter);

struct ApduResponse {
  std::string data;  // all but the last two bytes
  unsigned sw = 0;   // SW1 * 256 + SW2; 0 for an answer without a status word
};
ApduResponse SplitResponse(std::string_view answer);

// What the data of a successful QUERY BP DATA answer holds.
struct DirectoryEntry {
  std::string airport;  // 3 bytes
  std::string date;     // 3 bytes
};
struct QueryAnswer {
  enum Kind { kMalformed, kPass, kDirectory } kind = kMalformed;
  std::string pass;                     // kPass: from the "M" on
  std::vector<DirectoryEntry> entries;  // kDirectory: only the complete ones
};
// Data shorter than the count byte and the byte after it cannot be either
// form and is kMalformed, so nothing beyond the answer is ever read.
QueryAnswer ParseQueryData(std::string_view data);

// Uppercase hexadecimal without separators ("3B8F80").
std::string HexUpper(std::string_view bytes);

// Dump for the log: per 16 bytes a new line "  OOOO  " + "XX " per byte
// (3 blanks for missing bytes) + the bytes as characters, "." for control
// characters and bytes from 0x80 up.
std::string HexDump(std::string_view bytes);

// Day of the year formatted "%03d" for the query (January 1st = 001).
std::string DayOfYear(int year, int month, int day);

}  // namespace Nfc
