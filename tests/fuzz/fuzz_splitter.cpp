// A document reader's output through the splitter, in packages of the size
// the first byte picks; its lowest bit picks the TravelSky format. Further
// empty blocks then let every record waiting in the buffer leave. Every
// record sent is framed as its port's kind requires.
#include <cstddef>
#include <cstdint>
#include <memory>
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

int Deliver(const char* port, const char* data, int size) {
  if (!port || size < 0 || !Framed(port, std::string_view(data, static_cast<size_t>(size)))) __builtin_trap();
  return 0;
}
int NoDevice(const char*, const char*, int) {
  __builtin_trap();  // the splitter never writes to the reader
}
int IgnoreLog(unsigned, const char*) { return 0; }
const PluginHostCallbacks kHost = {&Deliver, &NoDevice, &IgnoreLog};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_travelsky = data[0] & 1;
  const size_t package = (data[0] >> 1) % 64 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CPluginConfig config;
  config.parse(std::string("msr_port=MSR;ocr_port=OCR;bcr_port=BCR") + (g_travelsky ? ";protocol=TravelSky" : ""));
  std::unique_ptr<CPluginBase> handler;
  if (g_travelsky) {
    handler = std::make_unique<CTravelSkySplitter>(&kHost, config);
  } else {
    handler = std::make_unique<CDefaultSplitter>(&kHost, config);
  }
  handler->Init();
  std::string output;
  for (size_t at = 0; at < input.size(); at += package) handler->OnReadData("COM1", input.substr(at, package), output);
  for (size_t i = 0; i < input.size() / 4 + 1; ++i) handler->OnReadData("COM1", std::string(), output);
  if (!output.empty()) __builtin_trap();  // the reader's own port is never changed
  return 0;
}
