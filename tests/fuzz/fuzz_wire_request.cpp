// The driver daemon's side of the request transport: a message as a client
// sends it, decoded and handed to a driver with one port (on the back door or
// the control device, as the id's lowest bit picks), then time passes so that
// every countdown runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/driver.h"
#include "portapi/transport/vsp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = vspwire::decode_request(std::span<const uint8_t>(data, size));
  if (!request) return 0;
  const vspwire::RequestHeader& h = request->header;
  tuvaro::Driver::Options options;
  options.manual_clock = true;
  tuvaro::Driver driver(options, [](tuvaro::RequestPtr) {});
  driver.DriverEntry();
  driver.VspCreateDevice("COM5", 1024, 1024);
  auto device = (h.id & 1) ? driver.control_device() : driver.find_device("COM5");
  const uint32_t output = std::min<uint32_t>(h.output_length, 4096);
  const auto* in = request->input.empty() ? nullptr : request->input.data();
  const auto n = static_cast<uint32_t>(request->input.size());
  tuvaro::RequestPtr r;
  switch (static_cast<tuvaro::MajorFunction>(h.major)) {
    case tuvaro::MajorFunction::Read: r = tuvaro::make_read(output, h.id); break;
    case tuvaro::MajorFunction::Write: r = tuvaro::make_write(in, n, h.id); break;
    case tuvaro::MajorFunction::DeviceControl: r = tuvaro::make_ioctl(h.control_code, in, n, output, h.id); break;
    default:
      r = tuvaro::make_request(static_cast<tuvaro::MajorFunction>(h.major), h.id);
      r->info_class = h.info_class;
      break;
  }
  driver.dispatch(device, std::move(r));
  driver.advance_clock(100);
  driver.cancel(device, h.id);
  return 0;
}
