#pragma once
// Keys whose values are secrets of the installation (the LAN devices'
// passphrase): a configuration dump shows them as "****".
#include <string>
#include <string_view>

#include "dispatcher/config/text.h"

namespace secrets {

inline bool is_secret_key(std::string_view key) {
  const std::string k = text::to_lower(text::trim(key));
  return k == "passphrase";
}

// The value as a dump may show it.
inline std::string dump_value(std::string_view key, std::string_view value) {
  return is_secret_key(key) ? std::string("****") : std::string(value);
}

}  // namespace secrets
