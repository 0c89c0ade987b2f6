#pragma once
// The request transport between the virtual-port API library (and other
// native clients) and the driver daemon. Each driver device is a Unix
// SOCK_SEQPACKET socket; a connection is a handle. One message is one request
// or one reply, so boundaries need no framing of our own. All numbers are
// little-endian (the host order on the machines we run on).
//
//   client -> daemon  Hello    {magic, version}                 (first message)
//   daemon -> client  Welcome  {magic, version, create status}  (the create's result)
//   client -> daemon  Request  header + input bytes
//   daemon -> client  Reply    header + output bytes (by id, in any order)
//
// A closed connection is the handle's close: the daemon cancels what is
// still pending on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vspwire {

inline constexpr uint32_t kMagic = 0x5053564Bu;  // "KVSP"
inline constexpr uint32_t kVersion = 1;

// Largest input or output carried by one message. Reads return at most this
// many bytes (a read may always return less than asked); larger writes are
// split by the client.
inline constexpr uint32_t kMaxPayload = 128 * 1024;

// Operations besides the I/O request major functions.
inline constexpr uint32_t kOpCancel = 0x100;  // cancel the request named by `target`; no reply

#pragma pack(push, 1)
struct Hello {
  uint32_t magic;
  uint32_t version;
};

struct Welcome {
  uint32_t magic;
  uint32_t version;
  uint32_t status;  // NTSTATUS of the create: success, or why the open failed
};

struct RequestHeader {
  uint64_t id;             // chosen by the client, echoed in the reply
  uint32_t major;          // major function (create/close are the connection itself) or kOpCancel
  uint32_t control_code;   // device control code
  uint32_t info_class;     // query/set information class
  uint32_t input_length;   // bytes that follow the header
  uint32_t output_length;  // capacity of the caller's output buffer
  uint32_t flags;          // kFlagNullBuffer
  uint64_t target;         // kOpCancel: the id to cancel
};

struct ReplyHeader {
  uint64_t id;
  uint32_t status;       // NTSTATUS
  uint32_t information;  // bytes returned or taken
  // followed by the output bytes (a read's data, a device control's output)
};
#pragma pack(pop)

inline constexpr uint32_t kFlagNullBuffer = 1;  // the caller passed no buffer

struct Request {
  RequestHeader header{};
  std::vector<uint8_t> input;
};

struct Reply {
  uint64_t id = 0;
  uint32_t status = 0;
  uint32_t information = 0;
  std::vector<uint8_t> output;
};

std::vector<uint8_t> encode_request(const RequestHeader& header, std::span<const uint8_t> input);
// Refuses messages shorter than the header, with a length that does not match
// the bytes that came, or larger than kMaxPayload.
std::optional<Request> decode_request(std::span<const uint8_t> message);

std::vector<uint8_t> encode_reply(uint64_t id, uint32_t status, uint32_t information,
                                  std::span<const uint8_t> output);
std::optional<Reply> decode_reply(std::span<const uint8_t> message);

}  // namespace vspwire
