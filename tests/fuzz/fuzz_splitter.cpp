// A document reader's output through the splitter, in packages of the size
// the first byte picks; its lowest bit picks the TravelSky format. Further
// empty blocks then let every record waiting in the buffer leave. Every
// record sent is framed as its port's kind requires, and the buffer holds
// nothing that cannot belong to a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/splitter/splitter.h"

namespace {

bool g_travelsky = false;

bool Framed(std::string_view port, std::string_view record) {
  if (g_travelsky) {
    if (record.size() < 2 || record.front() != '\x02' || record.back() != '\x03') return false;
    return port != "MSR" || (record.size() >= 3 && record[record.size() - 2] == '\r');
  }
  for (const splitter::Kind* kind : {&splitter::kMsr, &splitter::kOcr, &splitter::kBcr}) {
    if (port != kind->name) continue;
    return record.size() >= kind->start.size() + kind->end.size() && record.starts_with(kind->start) &&
           record.ends_with(kind->end);
  }
  return false;
}

// The buffer as the handler holds it.
template <class Splitter>
struct Probe : Splitter {
  using Splitter::Splitter;
  const std::string& held() const { return this->received; }
};

int Deliver(const char* port, const char* data, int size) {
  if (!port || size < 0 || !Framed(port, std::string_view(data, static_cast<size_t>(size)))) __builtin_trap();
  return 0;
}
int NoDevice(const char*, const char*, int) {
  __builtin_trap();  // the splitter never writes to the reader
}
int IgnoreLog(unsigned, const char*) { return 0; }
const PluginHostCallbacks kHost = {&Deliver, &NoDevice, &IgnoreLog};

template <class Handler>
void Run(Handler&& handler, const std::string& input, size_t package) {
  handler.Init();
  std::string output;
  auto block = [&](const std::string& bytes) {
    handler.OnReadData("COM1", bytes, output);
    // Nothing is held that cannot belong to a record: a pending record from
    // its start marker on, within the bound, or a single byte.
    const std::string& held = handler.held();
    bool marked = false;
    for (const auto* kind : {&splitter::kMsr, &splitter::kOcr, &splitter::kBcr, &splitter::kPlainBarcode})
      if ((kind != &splitter::kPlainBarcode || g_travelsky) && held.starts_with(kind->start)) marked = true;
    if (held.size() > 1 && !marked) __builtin_trap();
    if (held.size() > splitter::kMaxPending) __builtin_trap();
  };
  for (size_t at = 0; at < input.size(); at += package) block(input.substr(at, package));
  for (size_t i = 0; i < input.size() / 4 + 1; ++i) block(std::string());
  if (!output.empty()) __builtin_trap();  // the reader's own port is never changed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_travelsky = data[0] & 1;
  const size_t package = (data[0] >> 1) % 64 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CPluginConfig config;
  config.parse(std::string("msr_port=MSR;ocr_port=OCR;bcr_port=BCR") + (g_travelsky ? ";protocol=TravelSky" : ""));
  if (g_travelsky) {
    Run(Probe<CTravelSkySplitter>(&kHost, config), input, package);
  } else {
    Run(Probe<CDefaultSplitter>(&kHost, config), input, package);
  }
  return 0;
}
