/*
 * Reads numbers, splits and trims text, and tests names against wildcard patterns, with plain byte
 * comparisons that no locale can change. The signed readers atoi() and scan_int() share one parser
 * and differ only in how they report a missing number. The unsigned readers share parse_number(),
 * which parse_match_number() calls after its own check of the first characters. No function keeps
 * state between calls.
 */
#include "dispatcher/config/text.h"

#include <climits>

namespace text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for anything else is what ends the hexadecimal loop in parse_number().
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, optional sign, then digits; false when no digit follows.
bool parse_leading_int(std::string_view s, int32_t& out) {
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  bool negative = false;
  // Only one sign is taken, so "+-5" has no digit next and fails.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !is_digit(s[i])) return false;
  int64_t value = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    value = value * 10 + (s[i] - '0');
    // Clamping at each step keeps the sum within 64 bits however many digits follow. The limit is
    // one above INT32_MAX so that "-2147483648" comes out exactly; without a sign the same digits
    // end as 2147483647.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string to_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      items.emplace_back(s.substr(start));
      return items;
    }
    items.emplace_back(s.substr(start, pos - start));
    // After a trailing separator `start` equals the size, and the next round adds an empty last
    // item: "a," gives "a" and "".
    start = pos + 1;
  }
}

int32_t atoi(std::string_view s) {
  int32_t v = 0;
  return parse_leading_int(s, v) ? v : 0;
}

bool scan_int(std::string_view s, int32_t& out) { return parse_leading_int(s, out); }

uint32_t parse_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  uint64_t value = 0;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (i += 2; i < s.size() && hex_value(s[i]) >= 0; ++i) {
      value = value * 16 + static_cast<uint64_t>(hex_value(s[i]));
      // Stopping at UINT32_MAX leaves room for the next multiplication in 64 bits.
      if (value > UINT32_MAX) value = UINT32_MAX;
    }
  } else {
    for (; i < s.size() && is_digit(s[i]); ++i) {
      value = value * 10 + static_cast<uint64_t>(s[i] - '0');
      if (value > UINT32_MAX) value = UINT32_MAX;
    }
  }
  return static_cast<uint32_t>(value);
}

uint32_t parse_match_number(std::string_view s) {
  // The length test also makes s[0] and s[1] valid to read. "12" gives 0 while "123" gives 123.
  if (s.size() <= 2) return 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return parse_number(s);
  if (is_digit(s[0])) return parse_number(s);
  return 0;
}

bool wildcard_match(std::string_view p, std::string_view s) {
  // Iterative matcher with one backtrack point for the last "*".
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // The star first stands for nothing; its position is kept for later retries.
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      char pc = p[pi];
      size_t step = 1;
      bool literal = false;
      // A backslash at the very end has nothing to escape and matches itself.
      if (pc == '\\' && pi + 1 < p.size()) {
        pc = p[pi + 1];
        step = 2;
        literal = true;
      }
      if ((!literal && pc == '?') || pc == s[si]) {
        pi += step;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // On a mismatch the last star takes one more byte and matching resumes behind it. With "a*bc"
    // and "abbc", "c" fails on the second "b", the star then takes the first "b", and the rest
    // fits.
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace text
