// A packet on the named-pipe endpoint as a client (or, for kolvane-pipe, the
// dispatcher) sends it: parsed, its payload read as the endpoint reads it,
// and the packets we build from what was read parse back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dispatcher/core/ipipe_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ipipe::Incoming in = ipipe::parse(data, size);
  if (in.tooSmall) return 0;
  if (in.payloadLength > size - ipipe::kHeader) __builtin_trap();
  const std::string payload(reinterpret_cast<const char*>(in.payload), in.payloadLength);

  const std::string packet = ipipe::data_packet(payload.data(), payload.size());
  const ipipe::Incoming back = ipipe::parse(packet.data(), packet.size());
  if (back.command != ipipe::kData || back.payloadLength != (payload.size() < 30 ? payload.size() : 30) ||
      std::string(reinterpret_cast<const char*>(back.payload), back.payloadLength) != payload.substr(0, 30))
    __builtin_trap();
  if (in.hasLine) {
    const std::string line = ipipe::line_packet(in.line);
    const ipipe::Incoming settings = ipipe::parse(line.data(), line.size());
    if (!settings.hasLine || settings.line.baud != in.line.baud || settings.line.dataBits != in.line.dataBits ||
        settings.line.parity != in.line.parity || settings.line.stopBits != in.line.stopBits)
      __builtin_trap();
  }
  if (in.payloadLength >= 1) (void)ipipe::cts_packet(in.payload[0]);
  return 0;
}
