#pragma once
// pcscd with the vpcd virtual reader, and our boarding-pass card (bpcard.py)
// presented on it, for tests. pcscd runs in the foreground on a socket of its
// own (handed over as a systemd-style listening socket, so it never touches
// the machine's /run/pcscd/pcscd.comm), with a reader configuration of its
// own on free TCP ports. Everything is stopped and removed by the
// destructors, also when a test fails half-way.
#include <PCSC/winscard.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_util.h"

namespace testutil {

// The client library reads PCSCLITE_CSOCK_NAME once per process, so the
// socket name is fixed for the process; one pcscd at a time uses it.
inline const std::string& pcscd_socket_path() {
  static const std::string path = [] {
    std::string dir = "/tmp/kolvane-pcsc-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string p = dir + "/pcscd.comm";
    ::setenv("PCSCLITE_CSOCK_NAME", p.c_str(), 1);
    return p;
  }();
  return path;
}

// Two consecutive free TCP ports (vpcd listens on port and port + 1), taken
// below the kernel's ephemeral range so that no client connection (the
// card's own, for one) can be given one of them as its source port. vpcd
// binds them itself, so they cannot be bound here and handed over: the test
// programs that run beside each other claim a pair first, with a lock on
// its two bytes of one shared file (an open-file-description lock, which
// the kernel drops with the descriptor, also when a test dies), and only a
// claimed pair that is free is used.
inline bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class PortPairClaim {
 public:
  PortPairClaim() : fd_(::open("/tmp/kolvane-pcsc-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)) {
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; fd_ >= 0 && attempt < 200; ++attempt) {
      seed = seed * 1103515245u + 12345u;
      const int port = 20000 + static_cast<int>((seed >> 8) % 12000);
      struct flock pair {};
      pair.l_type = F_WRLCK;
      pair.l_whence = SEEK_SET;
      pair.l_start = port;
      pair.l_len = 2;
      if (::fcntl(fd_, F_OFD_SETLK, &pair) != 0) continue;  // another test's
      if (port_free(port) && port_free(port + 1)) {
        port_ = port;
        return;
      }
      pair.l_type = F_UNLCK;
      ::fcntl(fd_, F_OFD_SETLK, &pair);
    }
  }
  ~PortPairClaim() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortPairClaim(const PortPairClaim&) = delete;
  PortPairClaim& operator=(const PortPairClaim&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = -1;
};

class PcscdFixture {
 public:
  // Prepares the reader configuration below `dir`; start() runs pcscd.
  explicit PcscdFixture(std::string dir) : dir_(std::move(dir)), port_(claim_.port()) {
    pcscd_socket_path();
    std::filesystem::create_directories(dir_ + "/reader.conf.d");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", port_);
    write_file(dir_ + "/reader.conf.d/vpcd", std::string("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:") +
                                                 hex + "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                                 "CHANNELID " + hex + "\n");
  }
  ~PcscdFixture() {
    card_.reset();
    stop();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(pcscd_socket_path()).parent_path(), ec);
  }
  PcscdFixture(const PcscdFixture&) = delete;
  PcscdFixture& operator=(const PcscdFixture&) = delete;

  int port() const { return port_; }

  // Starts pcscd and waits until its readers are listed.
  bool start() {
    const std::string& path = pcscd_socket_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    std::string conf = dir_ + "/reader.conf.d";
    std::string log = dir_ + "/pcscd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process that dies without its destructors takes pcscd along
      // (and the card exits when pcscd's vpcd goes).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (fd != 3) {
        ::dup2(fd, 3);
        ::close(fd);
      }
      ::fcntl(3, F_SETFD, 0);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      char pid[32];
      std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
      ::setenv("LISTEN_PID", pid, 1);
      ::setenv("LISTEN_FDS", "1", 1);
      // KOLVANE_PCSCD_DEBUG=1 makes pcscd.log (see daemon_log()) verbose.
      const char* debug = std::getenv("KOLVANE_PCSCD_DEBUG") ? "--debug" : "--error";
      ::execl("/usr/sbin/pcscd", "pcscd", "--foreground", debug, "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fd);
    if (pid_ < 0) return false;
    return wait_until([&] { return reader_count() >= 2; }, std::chrono::seconds(20));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    bool gone = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    ::unlink(pcscd_socket_path().c_str());
  }

  // Presents the card described by the JSON text on reader "Virtual PCD 00 00".
  // Now and then vpcd takes a card that connects soon after a removal without
  // ever reporting it present; the card then connects once more.
  bool present(const std::string& json) {
    std::string conf = dir_ + "/card" + std::to_string(++cards_) + ".json";
    write_file(conf, json);
    for (int attempt = 0; attempt < 3; ++attempt) {
      card_.reset();
      card_ = std::make_unique<ChildProcess>(std::vector<std::string>{
          "/usr/bin/python3", std::string(KOLVANE_SOURCE_DIR) + "/tests/nfcbp/bpcard.py", std::to_string(port_),
          conf});
      bool ready = wait_until(
          [&] {
            card_->drain(20);
            return card_->out().find("READY") != std::string::npos;
          },
          std::chrono::seconds(20));
      if (!ready) return false;
      if (wait_state(SCARD_STATE_PRESENT, std::chrono::seconds(6))) return true;
    }
    return false;
  }
  // Takes the card away.
  void remove() {
    card_.reset();
    wait_state(SCARD_STATE_EMPTY);
  }
  std::string daemon_log() const { return read_file(dir_ + "/pcscd.log"); }
  std::string card_output() {
    if (card_) card_->drain(0);
    return card_ ? card_->out() + card_->err() : std::string();
  }

  // Readers the service lists now (0 when it is not there).
  int reader_count() {
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 0;
    char buf[1024];
    DWORD len = sizeof buf;
    int n = 0;
    if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS)
      for (const char* p = buf; *p; p += std::char_traits<char>::length(p) + 1) ++n;
    SCardReleaseContext(ctx);
    return n;
  }

 private:
  // Waits (in the service, not by polling it) until reader "Virtual PCD 00 00"
  // reports `flag`.
  bool wait_state(DWORD flag, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE rs{};
    rs.szReader = "Virtual PCD 00 00";
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      LONG rv = SCardGetStatusChange(ctx, 500, &rs, 1);
      if (rv == SCARD_S_SUCCESS) {
        seen = (rs.dwEventState & flag) != 0;
        rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
      } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        break;
      }
    }
    SCardReleaseContext(ctx);
    return seen;
  }

  std::string dir_;
  PortPairClaim claim_;  // held while pcscd and the card use the pair
  int port_;
  pid_t pid_ = -1;
  int cards_ = 0;
  std::unique_ptr<ChildProcess> card_;
};

}  // namespace testutil
