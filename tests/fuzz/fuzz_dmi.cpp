// Bytes from the boarding-gate unit through the DMI receive path, in pieces
// of the size the first byte picks. Every message read is built again and
// must read back the same; Base64 values of any bytes decode, and what we
// encode decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/nfcbp/base64.h"
#include "plugins/nfcbp/dmi.h"

namespace {

using namespace Sovlar::Engine;

struct Message {
  std::string sender, name;
  DmiParameters parameters;
};

class Last : public IDMIProtocolHandler {
 public:
  bool OnDmiMessage(const std::string& sender, int, const std::string& name, const DmiParameters& parameters) override {
    got = true;
    message = {sender, name, parameters};
    return true;
  }
  bool got = false;
  Message message;
};

class RoundTrip : public IDMIProtocolHandler {
 public:
  bool OnDmiMessage(const std::string& sender, int, const std::string& name, const DmiParameters& parameters) override {
    DMIProtocolHandler out;
    out.set_sender(sender);
    const auto frames = out.BuildMessage(name, parameters);
    if (frames.empty()) return true;  // beyond 255 frames: not sent
    Last last;
    DMIProtocolHandler in;
    in.set_listener(&last);
    for (const auto& f : frames) in.Feed(f);
    if (!last.got || last.message.sender != sender || last.message.name != name ||
        last.message.parameters != parameters)
      __builtin_trap();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  RoundTrip check;
  DMIProtocolHandler dmi;
  dmi.set_listener(&check);
  for (size_t at = 0; at < input.size(); at += piece) dmi.Feed(input.substr(at, piece));
  if (dmi.buffered() > 1 + 6 + kMaxPayload) __builtin_trap();

  (void)Base64Decode(input);
  if (Base64Decode(Base64Encode(input)) != input) __builtin_trap();
  return 0;
}
