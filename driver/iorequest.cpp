/*
 * Builds the requests handed to the driver: a common factory sets function, id and handle, the
 * ioctl, read and write builders add lengths and a buffer, and the caller owns the result.
 */
#include "driver/iorequest.h"

#include <algorithm>
#include <cstring>

namespace tuvaro {

RequestPtr make_request(MajorFunction major, uint64_t id, uint64_t file) {
  auto r = std::make_unique<Request>();
  r->major = major;
  r->id = id;
  r->file = file;
  return r;
}

RequestPtr make_ioctl(uint32_t code, const void* input, uint32_t input_length, uint32_t output_length,
                      uint64_t id, uint64_t file) {
  auto r = make_request(MajorFunction::DeviceControl, id, file);
  r->control_code = code;
  r->input_length = input_length;
  r->output_length = output_length;
  // Input and output share this buffer, so the larger length counts: 2 bytes in and 4 out give 4,
  // with two zeros after the input.
  r->buffer.assign(std::max(input_length, output_length), 0);
  if (input && input_length) std::memcpy(r->buffer.data(), input, input_length);
  return r;
}

RequestPtr make_read(uint32_t length, uint64_t id, uint64_t file) {
  auto r = make_request(MajorFunction::Read, id, file);
  r->output_length = length;
  r->buffer.assign(length, 0);
  return r;
}

RequestPtr make_write(const void* data, uint32_t length, uint64_t id, uint64_t file) {
  auto r = make_request(MajorFunction::Write, id, file);
  r->input_length = length;
  r->buffer.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return r;
}

}  // namespace tuvaro
