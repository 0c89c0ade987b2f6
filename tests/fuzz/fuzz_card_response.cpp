// A card's answers as the reader receives them, each preceded by a length
// byte: status word split off, the data of a successful boarding-pass query
// parsed, the next queries of a directory built, everything dumped for the
// log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/nfcbp/apdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t n = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    const std::string_view answer = input.substr(0, n);
    input.remove_prefix(answer.size());
    (void)Nfc::HexDump(answer);
    const Nfc::ApduResponse r = Nfc::SplitResponse(answer);
    (void)Nfc::HexUpper(r.data);
    if (r.sw != Nfc::kSwSuccess) continue;
    const Nfc::QueryAnswer a = Nfc::ParseQueryData(r.data);
    if (a.kind == Nfc::QueryAnswer::kPass && (a.pass.empty() || a.pass[0] != 'M')) __builtin_trap();
    for (const auto& e : a.entries) {
      if (e.airport.size() != 3 || e.date.size() != 3) __builtin_trap();
      (void)Nfc::QueryCommand(e.airport + e.date);
    }
  }
  return 0;
}
