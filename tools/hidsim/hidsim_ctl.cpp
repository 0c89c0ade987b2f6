// hidsim-ctl: sends one command (the arguments, joined by blanks) or, with no
// arguments, every line of standard input to a running hidsim, and prints the
// replies. Exit status 0 when every reply was "OK ...", 1 otherwise.
// Built a second time with SIM_NAME "lansim" as lansim-ctl: the simulators
// share the control protocol.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/paths.h"
#include "platform/unique_fd.h"

#ifndef SIM_NAME
#define SIM_NAME "hidsim"
#endif

namespace {

// A stream socket may take only part of the data, so this loops until the line and its newline
// have gone out. On false, part of the line may already have been sent.
bool send_line(int fd, const std::string& line) {
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the program before it could print its message.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One recv may bring half a line or several, so bytes after the newline stay in buffered, and the
// caller must pass the same string each time. If the stream ends before a newline, the result is
// false and line is not set.
bool read_line(int fd, std::string& buffered, std::string& line) {
  for (;;) {
    size_t nl = buffered.find('\n');
    if (nl != std::string::npos) {
      line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--root") == 0) {
    ::setenv("KOLVANE_ROOT", argv[2], 1);
    first = 3;
  }
  if (argc > first && (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
    std::printf("usage: " SIM_NAME "-ctl [--root DIR] [COMMAND ARGS...]\n"
                "Without a command, sends each line of standard input. See tools/" SIM_NAME "/README.md.\n");
    return 0;
  }
  const std::string path = platform::root_path("run/" SIM_NAME "/control");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte free for the terminating NUL, which the memcpy below copies too.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, SIM_NAME "-ctl: control socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (!sock || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, SIM_NAME "-ctl: cannot connect to %s: %s (is " SIM_NAME " running?)\n", path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  bool all_ok = true;
  std::string buffered, reply;
  // False means only that the connection failed. A reply other than OK clears all_ok but returns
  // true, so the standard input loop goes on to the next line while the exit status becomes 1.
  auto exchange = [&](const std::string& line) {
    if (!send_line(fd, line) || !read_line(fd, buffered, reply)) {
      std::fprintf(stderr, SIM_NAME "-ctl: " SIM_NAME " closed the connection\n");
      all_ok = false;
      return false;
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
    if (reply.rfind("OK", 0) != 0) all_ok = false;
    return true;
  };
  if (argc > first) {
    std::string line;
    // No quotes are added: the two arguments a and "b c" go out as a b c.
    for (int i = first; i < argc; ++i) line += (i > first ? " " : "") + std::string(argv[i]);
    exchange(line);
  } else {
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty() && !exchange(line)) break;
  }
  return all_ok ? 0 : 1;
}
