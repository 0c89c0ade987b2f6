// The configuration file: any bytes load without fault, and every listed
// section can be read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatcher/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  c_config cfg;
  cfg.read_text(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& name : cfg.section_names())
    for (const auto& [key, value] : cfg.get_section(name)) (void)cfg.get_bool(name, key, cfg.get_int(name, key) != 0);
  return 0;
}
