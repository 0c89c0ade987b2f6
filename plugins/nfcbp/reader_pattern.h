// Reader-name patterns: the Perl-style syntax administrators write, mapped
// onto std::regex (ECMAScript), searched anywhere in the name.
#pragma once

#include <optional>
#include <string>

// GCC 12's <regex> trips -Wmaybe-uninitialized inside std::function when
// built with sanitizers; the warning is about the library's own code. Clang
// has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace Nfc {

// Bridges the constructs ECMAScript lacks: a leading "(?i)" becomes the
// case-insensitive flag, "\A" becomes "^", "\Z" and "\z" become "$", a named
// group "(?<name>" or "(?P<name>" becomes a plain group, "(?#...)" comments
// are removed. Everything else is passed on unchanged.
std::string TranslatePattern(const std::string& pattern, bool* icase);

// The compiled pattern, or nothing with `error` filled when it is invalid.
// An empty pattern matches every name.
std::optional<std::regex> CompilePattern(const std::string& pattern, std::string* error);

bool PatternMatches(const std::regex& re, const std::string& name);

}  // namespace Nfc
