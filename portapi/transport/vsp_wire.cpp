/*
 * Converts requests and replies to and from single messages, each a packed header followed
 * directly by its payload. The decoders check the size before copying anything and return nullopt
 * for a message they refuse.
 */
#include "portapi/transport/vsp_wire.h"

#include <cstring>

namespace vspwire {

std::vector<uint8_t> encode_request(const RequestHeader& header, std::span<const uint8_t> input) {
  RequestHeader h = header;
  // Taken from the span, so whatever length the caller left in the header is overwritten.
  h.input_length = static_cast<uint32_t>(input.size());
  std::vector<uint8_t> msg(sizeof h + input.size());
  std::memcpy(msg.data(), &h, sizeof h);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!input.empty()) std::memcpy(msg.data() + sizeof h, input.data(), input.size());
  return msg;
}

std::optional<Request> decode_request(std::span<const uint8_t> message) {
  if (message.size() < sizeof(RequestHeader)) return std::nullopt;
  Request r;
  std::memcpy(&r.header, message.data(), sizeof r.header);
  size_t rest = message.size() - sizeof r.header;
  // A 45-byte message leaves 5 bytes after the 40-byte header and passes only if input_length is
  // 5.
  if (r.header.input_length != rest || rest > kMaxPayload) return std::nullopt;
  r.input.assign(message.begin() + sizeof r.header, message.end());
  return r;
}

std::vector<uint8_t> encode_reply(uint64_t id, uint32_t status, uint32_t information,
                                  std::span<const uint8_t> output) {
  ReplyHeader h{id, status, information};
  std::vector<uint8_t> msg(sizeof h + output.size());
  std::memcpy(msg.data(), &h, sizeof h);
  if (!output.empty()) std::memcpy(msg.data() + sizeof h, output.data(), output.size());
  return msg;
}

std::optional<Reply> decode_reply(std::span<const uint8_t> message) {
  if (message.size() < sizeof(ReplyHeader)) return std::nullopt;
  ReplyHeader h;
  std::memcpy(&h, message.data(), sizeof h);
  // Replies carry no length field: whatever follows the 16-byte header is output, so a 20-byte
  // message yields 4 bytes.
  if (message.size() - sizeof h > kMaxPayload) return std::nullopt;
  Reply r;
  r.id = h.id;
  r.status = h.status;
  r.information = h.information;
  r.output.assign(message.begin() + sizeof h, message.end());
  return r;
}

}  // namespace vspwire
