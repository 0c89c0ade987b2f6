#pragma once
// The parsed command line: option name (with its leading "-") -> values.
#include <map>
#include <string>
#include <vector>

class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(int argc, const char* const* argv) { parse(argc, argv); }

  // Arguments from argv[1] on. A first non-option argument after an option is
  // its first value; further ones append to the current option; arguments
  // before the first option are ignored; the first occurrence of an option
  // keeps its values.
  void parse(int argc, const char* const* argv);

  bool has(const std::string& name) const { return options_.count(name) != 0; }
  // Number of values, -1 when the option is absent.
  int count(const std::string& name) const;
  // Callers check has() and count() first.
  const std::string& value(const std::string& name, size_t index) const;

  static bool is_option(const char* arg);

 private:
  std::map<std::string, std::vector<std::string>> options_;
};
