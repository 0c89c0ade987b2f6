/*
 * Turns an argument string into a key/value map and answers lookups from it; parse rebuilds the
 * whole state, so nothing from an earlier string survives.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "plugins/framework/plugin_framework.h"

void CPluginConfig::parse(const std::string& args) {
  text = args;
  values.clear();
  ignored.clear();
  size_t begin = 0;
  for (;;) {
    const size_t end = args.find(';', begin);
    const std::string piece = args.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // For "k=ab=c" eq is 1 and next is 4, so k gets "ab" and the rest is dropped.
      const size_t next = piece.find('=', eq + 1);
      values[piece.substr(0, eq)] =
          piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    } else if (!piece.empty()) {
      ignored.push_back(piece);
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

std::string CPluginConfig::get(const std::string& key, const std::string& fallback) const {
  auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

int CPluginConfig::get_int(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  errno = 0;
  long v = std::strtol(it->second.c_str(), nullptr, 10);
  // Where long is wider than int, a plain cast would turn 4294967297 into 1; the clamp yields
  // INT_MAX instead.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
