// Device data through the translators, in packages of the size the first
// byte picks (as the HID reader delivers them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatcher/translators/translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t package = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  NoneTranslator none;
  SitaCkiTranslator sita;
  ArincCkiTranslator arinc;
  std::string out;
  for (translator* t : {static_cast<translator*>(&none), static_cast<translator*>(&sita), static_cast<translator*>(&arinc)})
    for (size_t pos = 0; pos < input.size(); pos += package) t->translate(input.substr(pos, package), out);
  return 0;
}
