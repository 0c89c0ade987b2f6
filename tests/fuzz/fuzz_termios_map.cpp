// A PTY application's line settings, any values, turned into serial requests.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/daemon/termios_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::LineSettings before{}, now{};
  SERIAL_HANDFLOW handflow{};
  SERIAL_CHARS chars{};
  // Copies at most what is left of the input and moves past it, so a short input leaves the
  // remaining bytes of these structures at the zeros they were initialised with.
  auto take = [&](void* dst, size_t n) {
    size_t k = n < size ? n : size;
    std::memcpy(dst, data, k);
    data += k;
    size -= k;
  };
  // The order fixes which input bytes fill which structure.
  take(&before, sizeof before);
  take(&now, sizeof now);
  take(&handflow, sizeof handflow);
  take(&chars, sizeof chars);
  (void)tuvaro::daemon::settings_changes(before, now, handflow, chars);
  (void)tuvaro::daemon::line_control_of(now);
  return 0;
}
