#pragma once
// A client of a named-pipe endpoint's socket pair (run/kolvane/pipe/
// KOLVANE_INCOMING_<port> and KOLVANE_OUTGOING_<port>), speaking the packet
// protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "dispatcher/core/ipipe_packet.h"
#include "platform/unix_socket.h"

namespace testutil {

class PipeClient {
 public:
  explicit PipeClient(const std::string& root, const std::string& port)
      : in_(platform::connect_seqpacket(root + "/run/kolvane/pipe/KOLVANE_INCOMING_" + port)),
        out_(platform::connect_seqpacket(root + "/run/kolvane/pipe/KOLVANE_OUTGOING_" + port)) {}
  bool connected() const { return in_.valid() && out_.valid(); }
  static std::string packet(uint8_t command, const std::string& payload) {
    std::string p(4, '\0');
    p[1] = static_cast<char>(payload.size() & 0xFF);
    p[2] = static_cast<char>(payload.size() >> 8);
    p[3] = static_cast<char>(command);
    return p + payload;
  }
  void send(uint8_t command, const std::string& payload) {
    const std::string p = packet(command, payload);
    ASSERT_EQ(::send(in_.get(), p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
  }
  // One packet without waiting: false when the socket is full.
  bool try_send(uint8_t command, const std::string& payload) {
    const std::string p = packet(command, payload);
    return ::send(in_.get(), p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(p.size());
  }
  // True once the incoming socket takes a packet again, false after `ms`.
  bool wait_writable(int ms) {
    pollfd p{in_.get(), POLLOUT, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The next packet, or "" after 10 s.
  std::string next() {
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    std::string buf(ipipe::kMaxPacket, '\0');
    ssize_t n = ::recv(out_.get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Device data from data packets until `n` bytes came.
  std::string data(size_t n) {
    std::string got;
    while (got.size() < n) {
      std::string p = next();
      if (p.empty()) break;
      if (p[3] != ipipe::kData) continue;
      EXPECT_EQ(p.size(), ipipe::kDataPacket);
      got += p.substr(4, static_cast<uint8_t>(p[1]));
    }
    return got;
  }

 private:
  platform::UniqueFd in_, out_;
};

}  // namespace testutil
