// lansim: a simulated LAN device of the maker on 127.0.0.1. It serves
// several serial channels over TCP in the device's frame protocol (with
// heartbeat, modem lines both ways and optional DES payloads), or a plain
// byte stream (--raw) for comparisons with ordinary TCP bridges. Tests and
// the demo drive it through a Unix control socket (see README.md). One
// thread runs one poll loop over the listening socket, the TCP clients, the
// control socket and a signalfd, so no state needs a lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dispatcher/lan/crypto_des.h"
#include "dispatcher/lan/frame.h"
#include "dispatcher/lan/sha1.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using sockets::Bytes;

// The attribute lets the compiler check the arguments against the format. Messages go to stderr,
// apart from the "listening" line that setup prints on stdout.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "lansim: ");
  std::vfprintf(stderr, format, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

// Byte `i` of the test pattern with `seed`, the pattern of the serial test
// application (tests/driver/daemon/serial_peer.py).
uint8_t pattern_byte(uint64_t i, uint8_t seed) { return uint8_t(i * 31 + (i >> 8) + seed); }

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reads two digits per byte, so "0a1f" gives the bytes 0x0A and 0x1F, and an empty string gives no
// bytes. After a false return `out` may already be cleared or partly filled.
bool unhex(const std::string& s, Bytes& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string two = s.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    // strtol stops at the first character that is no hex digit: for "4g" it leaves `end` at the
    // "g", and the pair is refused.
    if (*end) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// State of one serial channel. `status` goes out in the frames sent for it; `control` and the rx
// members are filled by on_frame, with payloads counted and hashed after deciphering.
struct Channel {
  uint8_t status = 0;   // bit 0 CTS, bit 1 DSR (sent)
  uint8_t control = 0;  // bit 0 RTS, bit 1 DTR (last received)
  uint64_t rxBytes = 0;
  uint64_t frames = 0;
  Quennet::SHA1 rxHash;
  Bytes rxKept;  // for "take", bounded
  Clock::time_point lastFrame{};
};

// One accepted connection. Resetting `fd` marks it dead, but the entry stays in clients_ until the
// end of the loop's round, because the loop finds clients by their index.
struct TcpClient {
  platform::UniqueFd fd;
  std::optional<Clock::time_point> resetAt;  // "reset-at-once": when this connection gets its RST
  std::string out;  // bytes not yet written
  sockets::FrameParser parser{sockets::kStartToDevice};
};

// Bytes held back until `due`, either by "delay" or as the second half of a split frame.
struct Delayed {
  Clock::time_point due;
  Bytes bytes;
};

// A paced transmission: time-stamped scans, or pattern bytes at a rate.
struct Scan {
  uint8_t channel = 0;
  // Counts down by one per frame for scans and by the payload size for pattern bytes; run_scans
  // removes the entry at 0.
  uint64_t left = 0;  // scans, or pattern bytes
  std::chrono::microseconds interval{1000};
  size_t size = 20;   // bytes per frame
  Clock::time_point next;
  bool pattern = false;
  uint8_t seed = 0;
  // Position in the pattern of the next byte to send, so the frames of one transmission join
  // without a gap.
  uint64_t offset = 0;
};

// The simulated device. Outgoing data passes through send_frame (framing, cipher, faults), then
// send_bytes (delay and order), then write_all and flush. Incoming data passes through serve_tcp
// to on_frame. Call setup first, then loop, then cleanup.
class Server {
 public:
  struct Options {
    // With 0 the system picks a free port, and listen_tcp stores the real number back here.
    uint16_t port = 0;
    std::vector<uint8_t> channels{1, 2};
    uint32_t heartbeatMs = 1500;
    bool encrypt = false;
    bool raw = false;
    std::string passphrase;
  };

  explicit Server(Options o) : opt_(std::move(o)) {
    // The index expression creates the entry, so a number given twice makes one channel. The set
    // of keys stays fixed from here on: frames and commands for other channels are turned away.
    for (uint8_t c : opt_.channels) channels_[c];
    // Derived even when encryption starts off, since the "encrypt" command can turn it on later
    // and relies on this key.
    if (!opt_.passphrase.empty()) key_ = crypto::DeriveKey(opt_.passphrase);
  }

  bool setup();
  void loop();
  void cleanup();

 private:
  struct Control {
    platform::UniqueFd fd;
    std::string in;
  };

  bool listen_tcp();
  void accept_tcp();
  void serve_tcp(TcpClient& c);
  void flush(TcpClient& c);
  void drop_all(bool reset);
  void accept_control();
  void serve_control(Control& c);
  std::string command(const std::vector<std::string>& a);
  void on_frame(const sockets::Frame& f);

  // Sends one frame of `channel` (with its status lines) to every client,
  // applying the one-shot faults and the delay.
  void send_frame(uint8_t channel, const Bytes& payload);
  // Discards, holds or writes the bytes, depending on the silent state, the delay and what is
  // already held.
  void send_bytes(Bytes bytes);
  // Writes past the delay and the queue; used for bytes that are due and for the first half of a
  // cut frame.
  void write_all(const Bytes& bytes);
  void heartbeat();
  void run_scans();
  Clock::time_point next_deadline();

  Options opt_;
  std::map<uint8_t, Channel> channels_;
  crypto::DesKey key_{};
  platform::UniqueFd listen_fd_, control_fd_, signal_fd_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::string control_path_, port_file_;
  bool running_ = true;
  bool silent_ = false;
  // One-shot faults for the next frame sent.
  bool corrupt_ = false, badStart_ = false, hugeLen_ = false, split_ = false, resetMid_ = false;
  bool oddCipher_ = false, badPad_ = false;
  uint32_t delayMs_ = 0;
  bool noRead_ = false;       // "noread": accept, never read (the peer's window closes)
  int64_t resetAfterMs_ = -1;  // "reset-at-once": RST every accepted connection after this long; -1 off
  // Payload bytes per "gen" frame. It must stay above 0, or the loop in "gen" would not advance.
  size_t chunk_ = 1024;
  uint64_t rate_ = 0;
  // First in, first out: an entry waits for the ones before it even if its own time has come.
  std::deque<Delayed> delayed_;
  // While this is set, the loop leaves delayed_ alone and send_bytes queues behind it, so that no
  // other frame lands inside the split one.
  std::optional<Delayed> splitRest_;
  std::optional<Clock::time_point> relisten_;
  Clock::time_point nextBeat_ = Clock::now();
  std::vector<Scan> scans_;
  uint64_t peerResets_ = 0;
};

// Used by setup and again after a "restart". The non-blocking socket keeps an accept from stalling
// the loop if the waiting connection is gone by then.
bool Server::listen_tcp() {
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Lets the restart bind the same port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opt_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_.get(), 8) != 0) {
    note("cannot listen on 127.0.0.1:%u: %s", opt_.port, std::strerror(errno));
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  opt_.port = ntohs(a.sin_port);  // a restart comes back on the same port
  return true;
}

// Prepares everything before loop. The port file and the "listening" line come last, when both
// sockets already listen, so whoever waits for them can connect at once.
bool Server::setup() {
  const std::string base = platform::root_path("run/lansim");
  if (!platform::make_dirs(base, 0700)) {
    note("cannot create %s: %s", base.c_str(), std::strerror(errno));
    return false;
  }
  control_path_ = base + "/control";
  port_file_ = base + "/port";
  if (!listen_tcp()) return false;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must be smaller than sun_path, not equal, to leave room for the closing NUL that the
  // copy below includes.
  if (control_path_.size() >= sizeof addr.sun_path) {
    note("control socket path too long: %s", control_path_.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, control_path_.c_str(), control_path_.size() + 1);
  {
    // A socket file can outlive its process. If a connect succeeds, another instance is serving it
    // and this one gives up; otherwise the leftover is removed, since bind fails on an existing
    // path.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      note("another lansim serves %s", control_path_.c_str());
      return false;
    }
    ::unlink(control_path_.c_str());
  }
  control_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!control_fd_ || ::bind(control_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(control_path_.c_str(), 0600) != 0 || ::listen(control_fd_.get(), 8) != 0) {
    note("cannot listen on %s: %s", control_path_.c_str(), std::strerror(errno));
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could report them, and cleanup would not run.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  {
    // Written under a temporary name and then renamed, so a reader of the port file finds the
    // whole number or no new file. The inner scope closes the stream, and so flushes it, before
    // the rename.
    std::ofstream pf(port_file_ + ".tmp");
    pf << opt_.port << "\n";
  }
  ::rename((port_file_ + ".tmp").c_str(), port_file_.c_str());
  std::printf("lansim: listening on 127.0.0.1:%u\n", opt_.port);
  // Stdout is fully buffered when it is a pipe, so a parent waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);
  note("%s mode, channels %zu, heartbeat %u ms, encryption %s, control %s", opt_.raw ? "raw" : "frame",
       channels_.size(), opt_.heartbeatMs, opt_.encrypt ? "on" : "off", control_path_.c_str());
  return true;
}

// main calls this after a successful setup only. When setup finds another instance, that
// instance's socket and port file therefore stay in place.
void Server::cleanup() {
  ::unlink(control_path_.c_str());
  ::unlink(port_file_.c_str());
}

// Takes one connection per call; poll reports the listening socket again while more are waiting.
void Server::accept_tcp() {
  platform::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return;
  // Without TCP_NODELAY small frames could wait for the acknowledgement of earlier ones, which
  // would distort the timing of scans and heartbeats.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (noRead_) {
    // A small window, so that a client's sends back up within a few MiB
    // instead of filling the system's largest buffers.
    int size = 64 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  auto c = std::make_unique<TcpClient>();
  c->fd = std::move(fd);
  if (resetAfterMs_ >= 0) c->resetAt = Clock::now() + std::chrono::milliseconds(resetAfterMs_);
  clients_.push_back(std::move(c));
  // The beat time is shared, so clients already connected get this early heartbeat too.
  nextBeat_ = Clock::now();  // a device greets with its lines at once
}

// Ends the connections and discards what was held or paced for them. A client that connects later
// would otherwise begin with the rest of an old frame.
void Server::drop_all(bool reset) {
  for (auto& c : clients_) {
    if (reset) {
      linger l{1, 0};  // close with RST
      ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  clients_.clear();
  delayed_.clear();
  splitRest_.reset();
  scans_.clear();
}

void Server::on_frame(const sockets::Frame& f) {
  auto it = channels_.find(f.channel);
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  // The lines are taken before the payload is looked at, so an empty frame still updates RTS and
  // DTR, the frame count and the age.
  ch.control = f.lines;
  ++ch.frames;
  ch.lastFrame = Clock::now();
  if (f.payload.empty()) return;
  Bytes data = f.payload;
  if (opt_.encrypt) {
    crypto::DecryptStatus st;
    data = crypto::CryptoDES::DecryptWithKey(f.payload, key_, &st);
    if (st != crypto::DecryptStatus::ok) note("channel %u: undecipherable payload of %zu bytes", f.channel, f.payload.size());
  }
  // After a failed decipherment, whatever DecryptWithKey returned is still counted and hashed
  // here.
  ch.rxBytes += data.size();
  ch.rxHash.add(data.data(), data.size());
  // The limit is tested before the append, so the last payload may carry the buffer past 4 MiB.
  // Later bytes are still counted and hashed but not kept until "take" or "reset-stats" makes
  // room.
  if (ch.rxKept.size() < (4u << 20)) ch.rxKept.insert(ch.rxKept.end(), data.begin(), data.end());
}

// Does one read per wake-up; if more is waiting, poll reports the socket again in the next round.
void Server::serve_tcp(TcpClient& c) {
  uint8_t buf[65536];
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  // 0 is an orderly close by the peer. Errors other than EAGAIN and EINTR also end the connection
  // and count in the "resets" figure of "stats".
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    if (n < 0) ++peerResets_;
    c.fd.reset();
    return;
  }
  if (n < 0) return;
  // A raw stream names no channel, so its bytes go to the first one configured. Encryption is
  // switched off around the call because on_frame would otherwise try to decipher plain bytes.
  if (opt_.raw) {
    sockets::Frame f;
    f.channel = opt_.channels.front();
    f.payload.assign(buf, buf + n);
    bool enc = opt_.encrypt;
    opt_.encrypt = false;
    on_frame(f);
    opt_.encrypt = enc;
    return;
  }
  // TCP keeps no frame borders: one read may complete several frames or none, so the loop below
  // takes as many as the parser can give.
  c.parser.Append(buf, static_cast<size_t>(n));
  sockets::Frame f;
  while (c.parser.Next(f)) on_frame(f);
}

// Sends until the buffer is empty or the socket is full. What remains in `out` makes the loop ask
// for POLLOUT and call this again.
void Server::flush(TcpClient& c) {
  while (!c.out.empty() && c.fd) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.fd.reset();
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

// New bytes go behind those still unsent, which keeps the stream in order for a slow client.
void Server::write_all(const Bytes& bytes) {
  for (auto& c : clients_) {
    c->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    flush(*c);
  }
}

void Server::send_bytes(Bytes bytes) {
  // Frames sent while silent or without a client are lost, not kept for later.
  if (silent_ || clients_.empty()) return;
  if (delayMs_) {
    delayed_.push_back({Clock::now() + std::chrono::milliseconds(delayMs_), std::move(bytes)});
    return;
  }
  // Example: A was sent with a delay of 200 ms, then the delay is set to 0 and B is sent. B is due
  // at once but is queued behind A and goes out right after it.
  if (!delayed_.empty() || splitRest_) {  // keep the order behind held bytes
    delayed_.push_back({Clock::now(), std::move(bytes)});
    return;
  }
  write_all(bytes);
}

// In raw mode the payload goes out as it is and the armed faults stay armed. In frame mode the
// cipher faults change the body before BuildFrame, and the others change the finished frame.
void Server::send_frame(uint8_t channel, const Bytes& payload) {
  if (opt_.raw) {
    send_bytes(payload);
    return;
  }
  Bytes body = payload;
  if (opt_.encrypt && !payload.empty()) {
    // The two cipher faults wait for an encrypted frame with a payload, so heartbeats do not use
    // them up. If both are armed, this one goes first and the other takes the next such frame.
    if (oddCipher_) {
      body = crypto::CryptoDES::EncryptWithKey(payload, key_);
      // For example, 24 bytes of ciphertext become 20, which is two and a half DES blocks.
      body.resize(body.size() - 4);  // no longer whole blocks
      oddCipher_ = false;
    } else if (badPad_) {
      // One block whose last deciphered byte is 0x20: more than a block.
      Bytes block(8, 0x20);
      crypto::DesBlock des(key_);
      // Packs the block with its first byte in the highest bits. After the encryption the loop
      // below unpacks it from the lowest byte, which belongs to block[7]. The payload itself is
      // not sent.
      uint64_t v = 0;
      for (uint8_t b : block) v = (v << 8) | b;
      v = des.encrypt(v);
      for (int i = 7; i >= 0; --i, v >>= 8) block[i] = uint8_t(v);
      body = block;
      badPad_ = false;
    } else {
      body = crypto::CryptoDES::EncryptWithKey(payload, key_);
    }
  }
  Bytes frame = sockets::BuildFrame(sockets::kStartFromDevice, channel, channels_[channel].status, body.data(), body.size());
  // This and the following faults apply to heartbeat frames as well, so an armed one may be spent
  // on the next heartbeat.
  if (corrupt_) {
    frame.back() ^= 0x5A;
    corrupt_ = false;
  }
  if (badStart_) {
    frame[0] = 0x13;
    badStart_ = false;
  }
  // The bytes 7F FF FF F0, read from the highest, are 2147483632, which is 16 short of 2 GiB. The
  // real frame follows in the same write, so a receiver that rejects the header can find it again.
  if (hugeLen_) {
    // A header that claims nearly 2 GiB, then the real frame.
    Bytes fake = {sockets::kStartFromDevice, 0x01, channel, 0, 0, 0x0F, 0x7F, 0xFF, 0xFF, 0xF0, 0, 0};
    frame.insert(frame.begin(), fake.begin(), fake.end());
    hugeLen_ = false;
  }
  // Sends the first half without any delay and then resets the connections. While silent, the
  // fault stays armed.
  if (resetMid_ && !silent_) {
    resetMid_ = false;
    write_all(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)));
    drop_all(true);
    return;
  }
  // A frame of 21 bytes goes out as 10 bytes now and 11 bytes 50 ms later. The fault waits until
  // there is a client to see it.
  if (split_ && !silent_ && !clients_.empty()) {
    split_ = false;
    const size_t half = frame.size() / 2;
    write_all(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
    splitRest_ = Delayed{Clock::now() + std::chrono::milliseconds(50),
                         Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end())};
    return;
  }
  send_bytes(std::move(frame));
}

// Sends an empty frame per channel, which carries the channel's current status lines.
void Server::heartbeat() {
  if (opt_.raw || opt_.heartbeatMs == 0) return;
  for (auto& [number, ch] : channels_) send_frame(number, {});
  // Counted from now rather than from the missed time, so a late loop does not cause a burst of
  // heartbeats.
  nextBeat_ = Clock::now() + std::chrono::milliseconds(opt_.heartbeatMs);
}

// Sends the frames that have come due. `next` advances by the interval and not from the current
// time, so the average rate holds: with 1000 us and a wake-up 5 ms late, the missed frames go out
// together. An interval of 0 sends everything left in one call.
void Server::run_scans() {
  const auto now = Clock::now();
  for (Scan& s : scans_) {
    while (s.pattern && s.left > 0 && s.next <= now) {
      // The last frame may be shorter: 30 bytes left with a size of 20 go out as 20 and 10.
      Bytes p(std::min<uint64_t>(s.size, s.left));
      for (size_t i = 0; i < p.size(); ++i) p[i] = pattern_byte(s.offset + i, s.seed);
      send_frame(s.channel, p);
      s.offset += p.size();
      s.left -= p.size();
      s.next += s.interval;
    }
    while (!s.pattern && s.left > 0 && s.next <= now) {
      // "T" + monotonic nanoseconds in 16 hex digits, filler, "\n".
      char head[32];
      // Read afresh for each frame, so frames that catch up carry their real sending time and not
      // the planned one.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      std::snprintf(head, sizeof head, "T%016llx", static_cast<unsigned long long>(ns));
      Bytes p(s.size, 'x');
      // The head is "T" plus 16 digits, 17 bytes. "scan" keeps the size at 18 or more, so the
      // newline does not overwrite a digit.
      std::memcpy(p.data(), head, std::min<size_t>(17, s.size));
      p.back() = '\n';
      send_frame(s.channel, p);
      --s.left;
      s.next += s.interval;
    }
  }
  // Finished entries must go: next_deadline would still count their time, and once it had passed
  // the loop would spin.
  scans_.erase(std::remove_if(scans_.begin(), scans_.end(), [](const Scan& s) { return s.left == 0; }), scans_.end());
}

// Gives the earliest time at which the loop has work without any socket event; time_point::max()
// means it may wait without a limit.
Clock::time_point Server::next_deadline() {
  auto next = Clock::time_point::max();
  // Left out while no heartbeat can go out. nextBeat_ does not move then, and a time in the past
  // would make poll return at once again and again.
  if (!opt_.raw && opt_.heartbeatMs && !clients_.empty() && !silent_) next = std::min(next, nextBeat_);
  if (!delayed_.empty()) next = std::min(next, delayed_.front().due);
  if (splitRest_) next = std::min(next, splitRest_->due);
  if (relisten_) next = std::min(next, *relisten_);
  for (const Scan& s : scans_) next = std::min(next, s.next);
  for (const auto& c : clients_)
    if (c->resetAt) next = std::min(next, *c->resetAt);
  return next;
}

void Server::accept_control() {
  // Unlike the TCP clients, this socket blocks, so the send loop of serve_control can write a
  // whole answer without a buffer.
  platform::UniqueFd fd(::accept4(control_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  auto c = std::make_unique<Control>();
  c->fd = std::move(fd);
  controls_.push_back(std::move(c));
}

// Collects input until a newline and answers the commands in order, one line each. An unfinished
// line stays in `in` for the next read, and blank lines get no answer.
void Server::serve_control(Control& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    c.fd.reset();
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    std::istringstream words(line);
    std::vector<std::string> a;
    for (std::string w; words >> w;) a.push_back(w);
    if (a.empty()) continue;
    std::string out = command(a) + "\n";
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = ::send(c.fd.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

// Carries out one command and returns its answer without the newline: "OK", with or without data,
// or "ERR" and a reason. `a` must hold at least one word.
std::string Server::command(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  // The range test is needed beside the lookup: 257 cut to a byte is 1, which may exist, but a
  // value above 255 is refused.
  auto channel = [&](size_t i, uint8_t& out) -> bool {
    if (a.size() <= i) return false;
    long v = std::strtol(a[i].c_str(), nullptr, 10);
    if (!channels_.count(uint8_t(v)) || v < 0 || v > 255) return false;
    out = uint8_t(v);
    return true;
  };
  // A missing argument gives the default; one that does not start with a number gives 0.
  auto number = [&](size_t i, uint64_t def) -> uint64_t {
    return a.size() > i ? std::strtoull(a[i].c_str(), nullptr, 10) : def;
  };
  auto onoff = [&](size_t i) { return a.size() > i && (a[i] == "on" || a[i] == "1"); };
  uint8_t ch = 0;
  if (cmd == "ping") return "OK lansim";
  if (cmd == "quit") {
    // The loop tests this at the start of its next round, so the answer still goes out.
    running_ = false;
    return "OK";
  }
  if (cmd == "port") return "OK " + std::to_string(opt_.port);
  if (cmd == "clients") return "OK " + std::to_string(clients_.size());
  if (cmd == "send" || cmd == "sendtext") {
    if (!channel(1, ch) || a.size() < 3) return "ERR usage: " + cmd + " CHANNEL DATA";
    Bytes p;
    if (cmd == "send") {
      if (!unhex(a[2], p)) return "ERR bad hex \"" + a[2] + "\"";
    } else {
      // The line was split at white space, so a run of several spaces in the text is sent as one.
      std::string t = a[2];
      for (size_t i = 3; i < a.size(); ++i) t += " " + a[i];
      p.assign(t.begin(), t.end());
    }
    if (clients_.empty()) return "ERR no client connected";
    send_frame(ch, p);
    // The number is the payload's length before encryption and framing.
    return "OK " + std::to_string(p.size());
  }
  if (cmd == "gen") {
    // gen CHANNEL COUNT [SEED [OFFSET]]: pattern bytes in frames of `chunk`.
    if (!channel(1, ch) || a.size() < 3) return "ERR usage: gen CHANNEL COUNT [SEED [OFFSET]]";
    const uint64_t count = number(2, 0), seed = number(3, 0), offset = number(4, 0);
    if (clients_.empty()) return "ERR no client connected";
    if (rate_ > 0) {
      // Paced like a serial line of the device: `chunk` bytes per frame.
      Scan s;
      s.pattern = true;
      s.channel = ch;
      s.left = count;
      s.size = chunk_;
      s.seed = uint8_t(seed);
      s.offset = offset;
      // Time per frame in microseconds: 1024 bytes at 9600 bytes per second give 106666. The lower
      // limit of 1 covers rates too high for a whole microsecond.
      s.interval = std::chrono::microseconds(std::max<uint64_t>(1, chunk_ * 1000000 / rate_));
      s.next = Clock::now();
      scans_.push_back(s);
      return "OK " + std::to_string(count);
    }
    // Without a rate, all frames are handed over before the answer. 2500 bytes with a chunk of
    // 1024 make frames of 1024, 1024 and 452.
    for (uint64_t at = 0; at < count; at += chunk_) {
      Bytes p(std::min<uint64_t>(chunk_, count - at));
      for (size_t i = 0; i < p.size(); ++i) p[i] = pattern_byte(offset + at + i, uint8_t(seed));
      send_frame(ch, p);
    }
    return "OK " + std::to_string(count);
  }
  if (cmd == "rate") {
    rate_ = number(1, 0);  // bytes per second of "gen"; 0: as fast as TCP takes it
    return "OK";
  }
  if (cmd == "chunk") {
    // The upper limit leaves 8 bytes free, room for one DES block of padding.
    chunk_ = std::clamp<size_t>(number(1, 1024), 1, sockets::kMaxPayload - 8);
    return "OK";
  }
  if (cmd == "scan") {
    // scan CHANNEL COUNT INTERVAL_US SIZE
    if (!channel(1, ch)) return "ERR usage: scan CHANNEL COUNT INTERVAL_US SIZE";
    Scan s;
    s.channel = ch;
    s.left = number(2, 1);
    s.interval = std::chrono::microseconds(number(3, 1000));
    s.size = std::clamp<size_t>(number(4, 20), 18, 4096);
    s.next = Clock::now();
    scans_.push_back(s);
    return "OK";
  }
  // Counts paced "gen" runs as well; 0 means that their last frames have been handed over.
  if (cmd == "scanning") return "OK " + std::to_string(scans_.size());
  if (cmd == "lines") {
    // lines CHANNEL cts=0|1 dsr=0|1
    if (!channel(1, ch)) return "ERR usage: lines CHANNEL [cts=0|1] [dsr=0|1]";
    // Works on a copy, so a bad setting returns its error and leaves the channel as it was. From
    // 0, "cts=1 dsr=1" gives 3, and a later "cts=0" gives 2.
    uint8_t s = channels_[ch].status;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "cts=1") s |= 1;
      else if (a[i] == "cts=0") s &= uint8_t(~1);
      else if (a[i] == "dsr=1") s |= 2;
      else if (a[i] == "dsr=0") s &= uint8_t(~2);
      else return "ERR bad line setting \"" + a[i] + "\"";
    }
    channels_[ch].status = s;
    // Reports the change at once instead of with the next heartbeat.
    send_frame(ch, {});
    return "OK";
  }
  if (cmd == "stats") {
    if (!channel(1, ch)) return "ERR usage: stats CHANNEL";
    Channel& c = channels_[ch];
    // finish() closes a hash, so it runs on a copy and rxHash can go on with later bytes.
    Quennet::SHA1 copy = c.rxHash;
    auto d = copy.finish();
    // -1 when no frame has arrived since the start or since "reset-stats".
    long long age = c.frames ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.lastFrame).count() : -1;
    return "OK rx=" + std::to_string(c.rxBytes) + " sha1=" + hex(d.data(), d.size()) +
           " rts=" + std::to_string(c.control & 1) + " dtr=" + std::to_string((c.control >> 1) & 1) +
           " frames=" + std::to_string(c.frames) + " age=" + std::to_string(age) +
           " clients=" + std::to_string(clients_.size()) + " resets=" + std::to_string(peerResets_);
  }
  if (cmd == "take") {
    if (!channel(1, ch)) return "ERR usage: take CHANNEL";
    Bytes& k = channels_[ch].rxKept;
    // At most 32768 bytes, 65536 hex digits, per answer. The bytes are removed, so a caller
    // repeats the command until it gets no digits.
    const size_t n = std::min<size_t>(k.size(), 32768);
    std::string out = "OK " + hex(k.data(), n);
    k.erase(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  if (cmd == "reset-stats") {
    // The lines in both directions and the count of peer resets are kept.
    for (auto& [n, c] : channels_) {
      c.rxBytes = 0;
      c.frames = 0;
      c.rxHash = Quennet::SHA1();
      c.rxKept.clear();
    }
    return "OK";
  }
  if (cmd == "heartbeat") {
    opt_.heartbeatMs = uint32_t(number(1, 1500));
    // Makes the new interval count at once instead of after the old one has run out. 0 turns
    // heartbeats off.
    nextBeat_ = Clock::now();
    return "OK";
  }
  if (cmd == "silent") {
    // Connections stay open and input is still read; just the sending stops.
    silent_ = onoff(1);
    if (!silent_) nextBeat_ = Clock::now();
    return "OK";
  }
  if (cmd == "encrypt") {
    opt_.encrypt = onoff(1);
    // Without a passphrase no key was derived, so the mode is switched back off.
    if (opt_.encrypt && opt_.passphrase.empty()) {
      opt_.encrypt = false;
      return "ERR no passphrase (start with --passphrase-file)";
    }
    return "OK";
  }
  if (cmd == "drop") {
    drop_all(false);
    return "OK";
  }
  if (cmd == "restart") {
    // restart [MS]: the device goes away (connections closed, port refused)
    // and comes back on the same port after MS milliseconds.
    drop_all(false);
    listen_fd_.reset();
    relisten_ = Clock::now() + std::chrono::milliseconds(number(1, 1000));
    // The device comes back with CTS and DSR off, until "lines" sets them again.
    for (auto& [n, c] : channels_) c.status = 0;
    return "OK";
  }
  // The comma expression arms the fault and yields the answer; send_frame clears the flag when it
  // uses it.
  if (cmd == "corrupt") return corrupt_ = true, "OK";
  if (cmd == "badstart") return badStart_ = true, "OK";
  if (cmd == "hugelen") return hugeLen_ = true, "OK";
  if (cmd == "split") return split_ = true, "OK";
  if (cmd == "resetmid") return resetMid_ = true, "OK";
  if (cmd == "oddcipher") return oddCipher_ = true, "OK";
  if (cmd == "badpad") return badPad_ = true, "OK";
  if (cmd == "delay") {
    // Frames already held keep the time they were given.
    delayMs_ = uint32_t(number(1, 0));
    return "OK";
  }
  if (cmd == "noread") {
    if (a.size() < 2 || (a[1] != "on" && a[1] != "off")) return "ERR usage: noread on|off";
    // Reading stops for present clients too, but the small receive buffer is set for connections
    // accepted from now on.
    noRead_ = a[1] == "on";
    return "OK";
  }
  if (cmd == "reset-at-once") {
    // reset-at-once [MS|off]: each connection accepted from now on is reset
    // MS ms (default 0) after the accept.
    if (a.size() >= 2 && a[1] == "off") resetAfterMs_ = -1;
    else resetAfterMs_ = int64_t(number(1, 0));
    return "OK";
  }
  return "ERR unknown command \"" + cmd + "\"";
}

// Each round waits for a socket or the next deadline, serves the sockets, then does the timed work
// and last removes closed connections. The order matters, because poll entries are matched to
// clients and controls by position.
void Server::loop() {
  while (running_) {
    // The first three entries have fixed places. During a "restart" there is no listening socket,
    // and poll skips an entry with the descriptor -1.
    std::vector<pollfd> fds = {{signal_fd_.get(), POLLIN, 0}, {control_fd_.get(), POLLIN, 0},
                               {listen_fd_ ? listen_fd_.get() : -1, POLLIN, 0}};
    const size_t firstClient = fds.size();
    for (auto& c : clients_)
      fds.push_back({c->fd.get(), short((noRead_ ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
    const size_t firstControl = fds.size();
    for (auto& c : controls_) fds.push_back({c->fd.get(), POLLIN, 0});
    timespec ts{}, *tsp = nullptr;
    const auto next = next_deadline();
    if (next != Clock::time_point::max()) {
      // A deadline already past becomes a wait of zero, since ppoll refuses a negative time.
      auto left = std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (n < 0 && errno != EINTR) {
      note("poll: %s", std::strerror(errno));
      break;
    }
    if (n > 0) {
      if (fds[0].revents) {
        signalfd_siginfo si;
        if (::read(signal_fd_.get(), &si, sizeof si) > 0) note("signal %u: stopping", si.ssi_signo);
        break;
      }
      if (fds[1].revents & POLLIN) accept_control();
      if (fds[2].revents & POLLIN) accept_tcp();
      // Stops at firstControl, so a client accepted just above, which has no poll entry yet, waits
      // for the next round.
      for (size_t i = firstClient; i < firstControl; ++i) {
        TcpClient& c = *clients_[i - firstClient];
        if (!noRead_ && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) serve_tcp(c);
        // Not reading, a peer's hang-up would wake every poll: close it.
        if (noRead_ && (fds[i].revents & (POLLHUP | POLLERR))) c.fd.reset();
        if (c.fd && (fds[i].revents & POLLOUT)) flush(c);
      }
      // Controls come after the clients because a command such as "drop" empties clients_, and the
      // indexes used above would no longer fit.
      for (size_t i = firstControl; i < fds.size(); ++i)
        if (fds[i].revents) serve_control(*controls_[i - firstControl]);
    }
    const auto now = Clock::now();
    for (auto& c : clients_) {
      if (c->fd && c->resetAt && *c->resetAt <= now) {
        linger l{1, 0};  // close with RST
        ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c->fd.reset();
      }
    }
    // Ends the pause of "restart". If the port cannot be taken again, the simulator stops.
    if (relisten_ && *relisten_ <= now) {
      relisten_.reset();
      if (!listen_tcp()) break;
    }
    // The rest of a split frame goes before the queue, whose frames were sent after it.
    if (splitRest_ && splitRest_->due <= now) {
      write_all(splitRest_->bytes);
      splitRest_.reset();
    }
    while (!splitRest_ && !delayed_.empty() && delayed_.front().due <= now) {
      write_all(delayed_.front().bytes);
      delayed_.pop_front();
    }
    run_scans();
    if (!silent_ && !clients_.empty() && next_deadline() != Clock::time_point::max() && nextBeat_ <= Clock::now())
      heartbeat();
    // Closed entries are removed here, when no index from this round is in use any more.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](auto& c) { return !c->fd; }), clients_.end());
    controls_.erase(std::remove_if(controls_.begin(), controls_.end(), [](auto& c) { return !c->fd; }), controls_.end());
  }
}

int usage(int rc) {
  std::printf(
      "usage: lansim [--port N] [--channels 1,2,...] [--heartbeat MS] [--encrypt]\n"
      "              [--passphrase-file PATH] [--raw]\n"
      "A simulated LAN device on 127.0.0.1; see tools/lansim/README.md.\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Server::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the value, so the loop does not take it for an option. A missing value ends
    // the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lansim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") o.port = uint16_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--heartbeat") o.heartbeatMs = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--encrypt") o.encrypt = true;
    else if (a == "--raw") o.raw = true;
    else if (a == "--channels") {
      // Replaces the default channels 1 and 2. Empty items are skipped, so "1,,3" gives 1 and 3,
      // but at least one must remain, because raw mode uses the first.
      o.channels.clear();
      std::stringstream ss(value());
      for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) o.channels.push_back(uint8_t(std::strtoul(item.c_str(), nullptr, 10)));
      if (o.channels.empty()) return usage(2);
    } else if (a == "--passphrase-file") {
      std::ifstream in(value());
      if (!in || !std::getline(in, o.passphrase) || o.passphrase.empty()) {
        // value() has moved `i`, so argv[i] is the path here.
        std::fprintf(stderr, "lansim: cannot read a passphrase from %s\n", argv[i]);
        return 2;
      }
      // getline removes the "\n" but leaves the "\r" of a file with Windows line ends, which would
      // change the derived key.
      if (!o.passphrase.empty() && o.passphrase.back() == '\r') o.passphrase.pop_back();
    } else if (a == "--help" || a == "-h") return usage(0);
    else {
      std::fprintf(stderr, "lansim: unknown option %s\n", a.c_str());
      return usage(2);
    }
  }
  // Tested after all options are read, so the two may come in either order.
  if (o.encrypt && o.passphrase.empty()) {
    std::fprintf(stderr, "lansim: --encrypt needs --passphrase-file\n");
    return 2;
  }
  Server server(std::move(o));
  if (!server.setup()) return 1;
  server.loop();
  server.cleanup();
  return 0;
}
