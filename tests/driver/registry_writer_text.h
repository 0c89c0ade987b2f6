#pragma once
// The string value registry_writer stores in round n: long enough to span
// several database pages' worth of cells, and different in every round.
#include <cstdint>
#include <string>

inline std::string registry_writer_text(const std::string& name, uint32_t n) {
  std::string base = name + ":" + std::to_string(n) + ";";
  std::string out;
  while (out.size() < 600) out += base;
  return out;
}
