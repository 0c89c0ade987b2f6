#pragma once
// The request object of the driver's I/O layer: what an NT I/O request packet
// carries for this driver. Requests use buffered I/O: `buffer` holds the input
// bytes on entry and the output bytes on completion; it has room for the
// larger of the two lengths. Once handed to the driver a request is owned by
// it until it comes back, exactly once, through the completion callback.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ntstatus.h"

namespace tuvaro {

enum class MajorFunction : uint8_t {
  Create = 0x00,
  Close = 0x02,
  Read = 0x03,
  Write = 0x04,
  QueryInformation = 0x05,
  SetInformation = 0x06,
  FlushBuffers = 0x09,
  DeviceControl = 0x0E,
  Cleanup = 0x12,
};

struct Request {
  uint64_t id = 0;    // caller's identity of the request (cancel, replies)
  uint64_t file = 0;  // the handle it came through
  MajorFunction major = MajorFunction::DeviceControl;
  uint32_t control_code = 0;  // device control
  uint32_t info_class = 0;    // query / set information
  uint32_t input_length = 0;  // device control input; write length
  uint32_t output_length = 0; // device control output; read length
  std::vector<uint8_t> buffer;
  bool null_buffer = false;   // a read or write that came without a buffer
  // A write completed as soon as all of it is in TxQ rather than at the next
  // tick (the PTY door: its application's write has already returned).
  bool complete_when_queued = false;

  NTSTATUS status = STATUS_PENDING;  // final status once completed
  uint32_t information = 0;          // bytes returned (read, ioctl) or taken (write)

  uint8_t* data() { return buffer.data(); }
};

using RequestPtr = std::unique_ptr<Request>;

RequestPtr make_request(MajorFunction major, uint64_t id = 0, uint64_t file = 0);
RequestPtr make_ioctl(uint32_t code, const void* input, uint32_t input_length, uint32_t output_length,
                      uint64_t id = 0, uint64_t file = 0);
RequestPtr make_read(uint32_t length, uint64_t id = 0, uint64_t file = 0);
RequestPtr make_write(const void* data, uint32_t length, uint64_t id = 0, uint64_t file = 0);

}  // namespace tuvaro
