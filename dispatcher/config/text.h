#pragma once
// Text helpers shared by every part of the dispatcher, the plug-ins and tools.
// Pure functions on bytes (ASCII case rules only).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Removes blanks and tabs at both ends (only those two characters).
std::string trim(std::string_view s);

// Splits at every `sep`. A text without the separator gives one item (itself);
// empty items are kept ("a,,b" -> "a", "", "b"; "" -> "").
std::vector<std::string> split(std::string_view s, char sep);

// C atoi semantics: optional leading blanks and sign, then decimal digits up to
// the first other character; no number gives 0. Never overflows (saturates).
int32_t atoi(std::string_view s);

// C sscanf("%d") semantics: true and `out` set when a number leads the text
// (after optional white space and sign); false and `out` untouched otherwise.
bool scan_int(std::string_view s, int32_t& out);

// Number for the device match: "0x"/"0X" + hex digits in base 16, a text that
// starts with a decimal digit in base 10; texts of at most two characters and
// anything else read as 0.
uint32_t parse_match_number(std::string_view s);

// Decimal, or hexadecimal after "0x"/"0X" (strtoul-style: stops at the first
// character that is not a digit of the base). No number gives 0.
uint32_t parse_number(std::string_view s);

// The wildcard pattern of the device match: "?" any one character, "*" any
// sequence (also empty), "\" makes the next character literal; case matters.
bool wildcard_match(std::string_view pattern, std::string_view s);

}  // namespace text
