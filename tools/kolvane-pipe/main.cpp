// kolvane-pipe: a client of a port's pipe pair, by hand or from scripts.
//   kolvane-pipe [--rts] [--set BAUD,DATA,PARITY,STOP] [--query] PORT
// Connects to run/kolvane/pipe/KOLVANE_INCOMING_<PORT> and _OUTGOING_<PORT>,
// sends the given commands, then copies standard input to the device
// (command 1) and device data to standard output; CTS changes and line
// settings are reported on standard error. Ends when the dispatcher closes
// the pipes, or when standard input ends and nothing arrives for a second.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dispatcher/core/c_ipipe.h"
#include "dispatcher/core/ipipe_packet.h"
#include "platform/unix_socket.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kolvane-pipe [--rts] [--set BAUD,DATA,PARITY,STOP] [--query] PORT\n");
  return 2;
}

std::string packet(uint8_t command, const std::string& payload) {
  std::string p(ipipe::kHeader, '\0');
  p[1] = static_cast<char>(payload.size() & 0xFF);
  p[2] = static_cast<char>(payload.size() >> 8);
  p[3] = static_cast<char>(command);
  return p + payload;
}

bool send_all(int fd, const std::string& p) { return ::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  std::string port;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rts") {
      commands.push_back(packet(ipipe::kApplyRts, ""));
    } else if (a == "--query") {
      commands.push_back(packet(ipipe::kQueryLine, ""));
    } else if (a == "--set" && i + 1 < argc) {
      unsigned baud, data, parity, stop;
      if (std::sscanf(argv[++i], "%u,%u,%u,%u", &baud, &data, &parity, &stop) != 4) return usage();
      std::string payload;
      for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>((baud >> (8 * b)) & 0xFF));
      payload += {static_cast<char>(data), static_cast<char>(parity), static_cast<char>(stop)};
      commands.push_back(packet(ipipe::kSetLine, payload));
    } else if (!a.empty() && a[0] != '-' && port.empty()) {
      port = a;
    } else {
      return usage();
    }
  }
  if (port.empty() || port.find('/') != std::string::npos) return usage();
  std::string inPath = pipe_socket_path("KOLVANE_INCOMING_" + port);
  std::string outPath = pipe_socket_path("KOLVANE_OUTGOING_" + port);
  platform::UniqueFd in = platform::connect_seqpacket(inPath);
  platform::UniqueFd out = in ? platform::connect_seqpacket(outPath) : platform::UniqueFd();
  if (!in || !out) {
    std::fprintf(stderr, "kolvane-pipe: cannot connect to %s: %s\n", !in ? inPath.c_str() : outPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  for (const auto& c : commands)
    if (!send_all(in.get(), c)) return 1;
  bool inputOpen = true;
  std::vector<char> buf(ipipe::kMaxPacket);
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, inputOpen ? -1 : 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // input ended and the device went quiet
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t got = ::recv(out.get(), buf.data(), buf.size(), 0);
      if (got <= 0) return 0;
      ipipe::Incoming p = ipipe::parse(buf.data(), static_cast<size_t>(got));
      if (p.tooSmall) continue;
      if (p.command == ipipe::kData) {
        if (::write(STDOUT_FILENO, p.payload, p.payloadLength) < 0) return 1;
      } else if (p.command == ipipe::kCts && p.payloadLength >= 1) {
        std::fprintf(stderr, "CTS 0x%02x\n", p.payload[0]);
      } else if (p.command == ipipe::kLineSettings && p.hasLine) {
        std::fprintf(stderr, "LINE %u,%u,%u,%u\n", p.line.baud, p.line.dataBits, p.line.parity, p.line.stopBits);
      }
    }
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t got = ::read(STDIN_FILENO, buf.data(), 4096);
      if (got <= 0) {
        inputOpen = false;
        continue;
      }
      if (!send_all(in.get(), packet(ipipe::kData, std::string(buf.data(), static_cast<size_t>(got))))) return 1;
    }
  }
}
