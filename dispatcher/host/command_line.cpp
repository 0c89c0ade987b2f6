/*
 * Sorts argv into a map of options and their values in one pass, with is_option deciding where a
 * new option begins; count and value then read that map.
 */
#include "dispatcher/host/command_line.h"

#include <cstring>

bool CommandLine::is_option(const char* arg) {
  // A dash followed by a digit, as in "-5", is a value, and so is a lone "-".
  return arg && std::strlen(arg) > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

void CommandLine::parse(int argc, const char* const* argv) {
  options_.clear();
  std::string current;
  bool have_current = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (is_option(arg)) {
      current = arg;
      have_current = true;
      std::vector<std::string> values;
      if (i + 1 < argc && argv[i + 1] && !is_option(argv[i + 1])) {
        // An empty first value is consumed but not stored, so the option exists with count 0.
        if (argv[i + 1][0] != '\0') values.emplace_back(argv[i + 1]);
        ++i;
      }
      options_.emplace(current, std::move(values));  // present already: kept
      continue;
    }
    if (!have_current || !arg) continue;
    // Only the first occurrence's list grows, which is the entry in the map.
    options_[current].emplace_back(arg);
  }
}

int CommandLine::count(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? -1 : static_cast<int>(it->second.size());
}

const std::string& CommandLine::value(const std::string& name, size_t index) const {
  // A missing name or index throws std::out_of_range.
  return options_.at(name).at(index);
}
