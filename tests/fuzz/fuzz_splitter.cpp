// A document reader's output through the splitter, in packages of the size
// the first byte picks; its lowest bit picks the TravelSky format. Further
// empty blocks then let every record waiting in the buffer leave.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plugins/splitter/splitter.h"

namespace {

int Ignore(const char*, const char*, int) { return 0; }
int IgnoreLog(unsigned, const char*) { return 0; }
const PluginHostCallbacks kHost = {&Ignore, &Ignore, &IgnoreLog};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool travelsky = data[0] & 1;
  const size_t package = (data[0] >> 1) % 64 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CPluginConfig config;
  config.parse(std::string("msr_port=MSR;ocr_port=OCR;bcr_port=BCR") + (travelsky ? ";protocol=TravelSky" : ""));
  std::unique_ptr<CPluginBase> handler;
  if (travelsky) {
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
