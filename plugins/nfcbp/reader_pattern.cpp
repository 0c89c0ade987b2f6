/*
 * Turns a pattern into a std::regex in two steps and applies it. TranslatePattern walks the text
 * once and rewrites what ECMAScript lacks; CompilePattern hands the result and the case flag to
 * std::regex, and PatternMatches searches a name with the regex it returned.
 */
#include "plugins/nfcbp/reader_pattern.h"

namespace Nfc {

std::string TranslatePattern(const std::string& pattern, bool* icase) {
  *icase = false;
  size_t i = 0;
  if (pattern.compare(0, 4, "(?i)") == 0) {
    *icase = true;
    i = 4;
  }
  std::string out;
  bool in_class = false;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is consumed as a pair, so "\[" or "\(" never opens a class or group below. A lone
    // backslash at the end is copied as it is.
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      ++i;
      if (!in_class && n == 'A') out += '^';
      else if (!in_class && (n == 'Z' || n == 'z')) out += '$';
      else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '(' && pattern.compare(i, 3, "(?#") == 0) {
      size_t close = pattern.find(')', i);
      if (close == std::string::npos) break;
      // The first ")" ends the comment; the loop's ++i then steps past it.
      i = close;
      continue;
    }
    if (c == '(' && (pattern.compare(i, 3, "(?<") == 0 || pattern.compare(i, 4, "(?P<") == 0)) {
      // "(?P<id>x)" at i = 0 gives name = 4 and, with the ">" at 6, becomes "(x)". The group still
      // captures, so group numbers do not shift.
      size_t name = pattern[i + 2] == 'P' ? i + 4 : i + 3;
      // "(?<=" and "(?<!" are lookbehinds, not names.
      if (name < pattern.size() && pattern[name] != '=' && pattern[name] != '!') {
        size_t close = pattern.find('>', name);
        if (close != std::string::npos) {
          out += '(';
          i = close;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

std::optional<std::regex> CompilePattern(const std::string& pattern, std::string* error) {
  bool icase = false;
  std::string text = TranslatePattern(pattern, &icase);
  auto flags = std::regex::ECMAScript;
  if (icase) flags |= std::regex::icase;
  try {
    return std::regex(text, flags);
  } catch (const std::regex_error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

bool PatternMatches(const std::regex& re, const std::string& name) { return std::regex_search(name, re); }

}  // namespace Nfc
