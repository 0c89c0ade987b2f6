#pragma once
// kolvane -check: reads a configuration file exactly as the service does and
// reports what the service would ignore or read differently from what was
// probably meant, one line per finding: "<file>:<line>: <text>".
#include <cstdio>
#include <string>

// Exit codes of the check.
inline constexpr int kCheckClean = 0;
inline constexpr int kCheckProblems = 1;
inline constexpr int kCheckUnreadable = 2;

// Checks the file found for `path` (the same location rule as the service)
// and writes the findings to `out`. Returns one of the exit codes above.
int config_check(const std::string& path, FILE* out);
