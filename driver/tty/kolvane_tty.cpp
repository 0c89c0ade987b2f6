// libkolvane-tty.so: loaded into an unmodified serial application with
// LD_PRELOAD, it gives the application's descriptors on a tuvaro port (the
// port's PTY slave) what a PTY cannot carry: modem lines (TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC), waits and counters on line changes (TIOCMIWAIT,
// TIOCGICOUNT), breaks, and line settings the PTY drops (data bits, parity).
// It talks to tuvaro over the port's side door (driver/tty/lines_wire.h).
//
// Every other descriptor and request goes to libc untouched. The library is
// loaded into arbitrary programs, so: no global constructors, no exceptions,
// no allocation on these paths, errno kept on success, one lock.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <dravik/serialdefs.h>

#include "driver/tty/lines_wire.h"
#include "portapi/transport/vsp_wire.h"

namespace {

using kolvanetty::Counters;
using kolvanetty::LineSettingsMsg;

// The kernel's termios layouts (glibc's struct termios differs).
struct KernelTermios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
};
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTcsets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr unsigned long kTcsetsw2 = _IOW('T', 0x2C, KernelTermios2);
constexpr unsigned long kTcsetsf2 = _IOW('T', 0x2D, KernelTermios2);
constexpr tcflag_t kBother = 0010000;

constexpr int kMaxPorts = 64;
constexpr int kReplyTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 2000;
constexpr unsigned kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143;

struct Port {
  dev_t rdev;
  char name[104];
  int fd;  // the side-door connection, or -1
  // Counters this process saw at its last line wait on the port (or its
  // first TIOCGICOUNT before one): the next wait counts from there, so a
  // change between two waits is not missed.
  kolvanetty::Counters seen;
  int have_seen;
};

// All guarded by g_mu. Constant-initialised: nothing runs at load time.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
Port g_ports[kMaxPorts];
int g_nports = 0;
struct timespec g_record_mtime = {0, 0};
ino_t g_record_ino = 0;
uint64_t g_next_id = 1;
int g_tty_fd = -1;  // the descriptor of the call under way, for a connect
pthread_once_t g_once = PTHREAD_ONCE_INIT;

template <typename Fn>
Fn next_symbol(std::atomic<Fn>& slot, const char* name) {
  Fn f = slot.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

using IoctlFn = int (*)(int, unsigned long, ...);
using TcsetattrFn = int (*)(int, int, const struct termios*);
using TcsendbreakFn = int (*)(int, int);
using TcgetattrFn = int (*)(int, struct termios*);
using TcdrainFn = int (*)(int);
std::atomic<IoctlFn> g_ioctl{nullptr};
std::atomic<TcsetattrFn> g_tcsetattr{nullptr};
std::atomic<TcsendbreakFn> g_tcsendbreak{nullptr};
std::atomic<TcgetattrFn> g_tcgetattr{nullptr};
std::atomic<TcdrainFn> g_tcdrain{nullptr};

int real_ioctl(int fd, unsigned long request, void* arg) {
  IoctlFn f = next_symbol(g_ioctl, "ioctl");
  if (!f) {
    errno = ENOSYS;
    return -1;
  }
  return f(fd, request, arg);
}

// A child has its own copies of the connections: they are not its to use.
void after_fork_child() {
  pthread_mutex_unlock(&g_mu);  // taken by before_fork in this very thread
  for (int i = 0; i < g_nports; ++i)
    if (g_ports[i].fd >= 0) {
      close(g_ports[i].fd);
      g_ports[i].fd = -1;
    }
}
void before_fork() { pthread_mutex_lock(&g_mu); }
void after_fork_parent() { pthread_mutex_unlock(&g_mu); }
void init_once() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

// Set while this thread holds g_mu. A signal handler that makes one of these
// calls on the thread it interrupted finds it set and leaves the descriptor
// to libc rather than deadlocking; signals stay deliverable during the
// side-door exchanges, which may take seconds.
__thread int t_holding __attribute__((tls_model("initial-exec"))) = 0;

// g_mu for one of the calls; false (not taken) when this thread holds it
// already, from an interrupted call below a signal handler.
class Locked {
 public:
  Locked() {
    pthread_once(&g_once, init_once);
    if (t_holding) return;
    pthread_mutex_lock(&g_mu);
    t_holding = 1;
    held_ = true;
  }
  ~Locked() {
    if (!held_) return;
    t_holding = 0;
    pthread_mutex_unlock(&g_mu);
  }
  explicit operator bool() const { return held_; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bool held_ = false;
};

// Every signal blocked while the port table changes.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// "<root>/<relative>" into `out`; false when it does not fit.
bool root_path(const char* relative, char* out, size_t size) {
  const char* root = secure_getenv("KOLVANE_ROOT");  // not from a caller of a set-id program
  if (!root) root = "";
  size_t rl = strlen(root);
  while (rl > 0 && root[rl - 1] == '/') --rl;
  size_t need = rl + 1 + strlen(relative) + 1;
  if (need > size) return false;
  memcpy(out, root, rl);
  out[rl] = '/';
  strcpy(out + rl + 1, relative);
  return true;
}

// Rereads run/tuvaro-lines.slaves when it changed. g_mu held.
void reload_ports() {
  char path[512];
  if (!root_path(kolvanetty::kSlavesFile, path, sizeof path)) return;
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (st.st_ino == g_record_ino && st.st_mtim.tv_sec == g_record_mtime.tv_sec &&
      st.st_mtim.tv_nsec == g_record_mtime.tv_nsec)
    return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Static, under g_mu: the calls may run on a small signal stack.
  static char buf[8192];
  static Port fresh[kMaxPorts];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof buf - 1 && (n = read(fd, buf + len, sizeof buf - 1 - len)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    len += static_cast<size_t>(n);
  }
  close(fd);
  buf[len] = 0;
  g_record_ino = st.st_ino;
  g_record_mtime = st.st_mtim;

  int count = 0;
  for (char* line = buf; *line && count < kMaxPorts;) {
    char* end = strchr(line, '\n');
    if (!end) break;
    *end = 0;
    unsigned maj = 0, min = 0;
    int used = 0;
    if (sscanf(line, "%u:%u %n", &maj, &min, &used) == 2 && used > 0 && line[used] &&
        strlen(line + used) < sizeof fresh[0].name) {
      fresh[count].rdev = makedev(maj, min);
      strcpy(fresh[count].name, line + used);
      fresh[count].fd = -1;
      fresh[count].have_seen = 0;
      // A connection to a port that is still there is kept, and so is what
      // its waits have seen.
      for (int i = 0; i < g_nports; ++i)
        if (g_ports[i].rdev == fresh[count].rdev && strcmp(g_ports[i].name, fresh[count].name) == 0) {
          fresh[count].seen = g_ports[i].seen;
          fresh[count].have_seen = g_ports[i].have_seen;
          if (g_ports[i].fd >= 0) {
            fresh[count].fd = g_ports[i].fd;
            g_ports[i].fd = -1;
          }
        }
      ++count;
    }
    line = end + 1;
  }
  SignalsBlocked quiet;
  for (int i = 0; i < g_nports; ++i)
    if (g_ports[i].fd >= 0) close(g_ports[i].fd);
  memcpy(g_ports, fresh, sizeof(Port) * static_cast<size_t>(count));
  g_nports = count;
}

// The port whose PTY slave `fd` is, or -1. g_mu held.
int find_port(int fd) {
  g_tty_fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  if (major(st.st_rdev) < kPtySlaveMajorFirst || major(st.st_rdev) > kPtySlaveMajorLast) return -1;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < g_nports; ++i)
      if (g_ports[i].rdev == st.st_rdev) return i;
    if (pass == 0) reload_ports();
  }
  return -1;
}

void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Waits for `events` on `fd` until `deadline` (now_ms() clock; -1: none,
// and then a signal ends the wait with EINTR).
bool wait_fd(int fd, short events, long deadline) {
  for (;;) {
    long left = deadline < 0 ? -1 : deadline - now_ms();
    if (deadline >= 0 && left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR || deadline < 0) return false;
  }
}

// The side-door sockets are non-blocking: every exchange has a deadline.
bool send_all(int fd, const void* msg, size_t len, long deadline) {
  for (;;) {
    ssize_t n = send(fd, msg, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline)) continue;
    return false;
  }
}

// One whole message; -1 on failure or when `timeout_ms` (>= 0) passed.
ssize_t recv_msg(int fd, void* buf, size_t size, int timeout_ms) {
  const long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_fd(fd, POLLIN, deadline)) return -1;
  }
}

// The Hello, with the application's descriptor of the slave: tuvaro takes
// only callers that hold the port open.
bool send_hello(int fd, int tty_fd, long deadline) {
  vspwire::Hello hello = {vspwire::kMagic, vspwire::kVersion};
  struct iovec iov = {&hello, sizeof hello};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &tty_fd, sizeof tty_fd);
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof hello)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline)) continue;
    return false;
  }
}

// Connects to the side door of `name` for the application's descriptor
// `tty_fd` of its slave; -1 on failure.
int connect_door(const char* name, int tty_fd) {
  char rel[256];
  size_t dl = strlen(kolvanetty::kLinesDir), nl = strlen(name);
  if (dl + 1 + nl + 1 > sizeof rel) return -1;
  memcpy(rel, kolvanetty::kLinesDir, dl);
  rel[dl] = '/';
  memcpy(rel + dl + 1, name, nl + 1);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!root_path(rel, addr.sun_path, sizeof addr.sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  vspwire::Welcome welcome;
  // A full backlog (tuvaro busy or stopped) refuses with EAGAIN: tried again
  // until the deadline.
  const long deadline = now_ms() + kConnectTimeoutMs;
  int rc;
  while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
         (errno == EAGAIN || errno == EINTR) && now_ms() < deadline)
    sleep_ms(10);
  if (rc != 0 || !send_hello(fd, tty_fd, deadline) ||
      recv_msg(fd, &welcome, sizeof welcome, kReplyTimeoutMs) != static_cast<ssize_t>(sizeof welcome) ||
      welcome.magic != vspwire::kMagic || welcome.status != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Message {
  vspwire::RequestHeader header;
  uint8_t input[sizeof(LineSettingsMsg)];
};
struct ReplyMessage {
  vspwire::ReplyHeader header;
  uint8_t output[64];
};

// Sends a request and waits for its reply on `fd`. Returns the NTSTATUS, or
// -1 when the connection failed.
int64_t exchange(int fd, uint64_t id, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                 int timeout_ms) {
  Message m;
  memset(&m.header, 0, sizeof m.header);
  m.header.id = id;
  m.header.major = 0x0E;  // device control
  m.header.control_code = code;
  m.header.input_length = in_len;
  m.header.output_length = out_len;
  if (in_len > sizeof m.input) return -1;
  if (in_len) memcpy(m.input, in, in_len);
  if (!send_all(fd, &m, sizeof m.header + in_len, now_ms() + kReplyTimeoutMs)) return -1;
  for (;;) {
    ReplyMessage r;
    ssize_t n = recv_msg(fd, &r, sizeof r, timeout_ms);
    if (n < static_cast<ssize_t>(sizeof r.header)) return -1;
    if (r.header.id != id) continue;  // an answer nobody waits for any more
    size_t got = static_cast<size_t>(n) - sizeof r.header;
    if (out && out_len) {
      memset(out, 0, out_len);
      memcpy(out, r.output, got < out_len ? got : out_len);
    }
    return r.header.status;
  }
}

// One request on the port's connection (made or remade as needed). g_mu held.
// Returns the NTSTATUS, or -1 when tuvaro cannot be reached.
int64_t call(int port, uint32_t code, const void* in = nullptr, uint32_t in_len = 0, void* out = nullptr,
             uint32_t out_len = 0) {
  Port& p = g_ports[port];
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (p.fd < 0) p.fd = connect_door(p.name, g_tty_fd);
    if (p.fd < 0) return -1;
    int64_t st = exchange(p.fd, g_next_id++, code, in, in_len, out, out_len, kReplyTimeoutMs);
    if (st >= 0) return st;
    close(p.fd);  // tuvaro restarted, or the reply is lost: start afresh
    p.fd = -1;
  }
  return -1;
}

int fail(int err) {
  errno = err;
  return -1;
}

// The result of a request as an ioctl result.
int result(int64_t st) {
  if (st == 0) return 0;
  if (st < 0) return fail(EIO);
  return fail(static_cast<uint32_t>(st) == 0xC000000Du ? EINVAL : EIO);
}

uint32_t speed_of(tcflag_t code) {
  static const struct {
    tcflag_t code;
    uint32_t baud;
  } table[] = {{B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
               {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
               {B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
               {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
               {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
               {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
               {B3500000, 3500000}, {B4000000, 4000000}};
  for (const auto& e : table)
    if (e.code == code) return e.baud;
  return 0;
}

LineSettingsMsg settings_msg(tcflag_t iflag, tcflag_t oflag, tcflag_t cflag, tcflag_t lflag, const cc_t* cc,
                             uint32_t ispeed, uint32_t ospeed) {
  LineSettingsMsg m;
  memset(&m, 0, sizeof m);
  m.iflag = iflag;
  m.oflag = oflag;
  m.cflag = cflag;
  m.lflag = lflag;
  memcpy(m.cc, cc, sizeof m.cc);
  m.ispeed = ispeed;
  m.ospeed = ospeed;
  return m;
}

// The modem bits of TIOCM* as the driver's requests; g_mu held.
int get_lines(int port, int* bits) {
  uint32_t status = 0, dtrrts = 0;
  int64_t st = call(port, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 4);
  if (st == 0) st = call(port, IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &dtrrts, 4);
  if (st != 0) return result(st);
  int v = 0;
  if (status & kolvanetty::kCts) v |= TIOCM_CTS;
  if (status & kolvanetty::kDsr) v |= TIOCM_DSR;
  if (status & kolvanetty::kRing) v |= TIOCM_RNG;
  if (status & kolvanetty::kDcd) v |= TIOCM_CAR;
  if (dtrrts & SERIAL_DTR_STATE) v |= TIOCM_DTR;
  if (dtrrts & SERIAL_RTS_STATE) v |= TIOCM_RTS;
  *bits = v;
  return 0;
}

int set_lines(int port, int set, int clear) {
  int64_t st = 0;
  if (set & TIOCM_DTR) st = call(port, IOCTL_SERIAL_SET_DTR);
  if (st == 0 && (clear & TIOCM_DTR)) st = call(port, IOCTL_SERIAL_CLR_DTR);
  if (st == 0 && (set & TIOCM_RTS)) st = call(port, IOCTL_SERIAL_SET_RTS);
  if (st == 0 && (clear & TIOCM_RTS)) st = call(port, IOCTL_SERIAL_CLR_RTS);
  return result(st);
}

uint32_t wire_mask(unsigned long tiocm) {
  uint32_t m = 0;
  if (tiocm & TIOCM_CTS) m |= kolvanetty::kCts;
  if (tiocm & TIOCM_DSR) m |= kolvanetty::kDsr;
  if (tiocm & TIOCM_RNG) m |= kolvanetty::kRing;
  if (tiocm & TIOCM_CAR) m |= kolvanetty::kDcd;
  return m;
}

// TIOCMIWAIT on a connection of its own, so that other requests of the
// program (from other threads) are not held up; without g_mu.
// Returns 1 without waiting when the side door cannot be reached.
// `since`, when set, holds the counters the wait counts from; `woke` gets
// the counters at the change.
int wait_lines(const char* name, int tty_fd, unsigned long tiocm, const Counters* since, Counters* woke) {
  int fd = connect_door(name, tty_fd);
  if (fd < 0) return 1;
  kolvanetty::WaitLinesMsg m;
  m.mask = wire_mask(tiocm);
  if (since) m.since = *since;
  int64_t st = exchange(fd, 1, kolvanetty::kWaitLines, &m, since ? sizeof m : sizeof m.mask, woke, sizeof *woke, -1);
  int err = errno;
  close(fd);  // ends the wait in tuvaro if it is still pending
  if (st < 0) return fail(err == EINTR ? EINTR : EIO);
  return result(st);
}


// Carries out `request` for a tuvaro port. Returns 1 when done (with *ret
// set), 0 when libc is to do it after all.
int serve(int port, int fd, unsigned long request, void* arg, int* ret) {
  // No side door (tuvaro gone, or a record left by one that crashed): the
  // descriptor is treated as the plain PTY it then is.
  Port& p = g_ports[port];
  if (p.fd < 0) p.fd = connect_door(p.name, fd);
  if (p.fd < 0) return 0;
  if (!arg && request != TIOCSBRK && request != TIOCCBRK) {
    *ret = fail(EFAULT);  // as the kernel answers a null argument
    return 1;
  }
  switch (request) {
    case TIOCMGET:
      *ret = get_lines(port, static_cast<int*>(arg));
      return 1;
    case TIOCMSET: {
      int v = *static_cast<int*>(arg);
      *ret = set_lines(port, v & (TIOCM_DTR | TIOCM_RTS), ~v & (TIOCM_DTR | TIOCM_RTS));
      return 1;
    }
    case TIOCMBIS:
      *ret = set_lines(port, *static_cast<int*>(arg), 0);
      return 1;
    case TIOCMBIC:
      *ret = set_lines(port, 0, *static_cast<int*>(arg));
      return 1;
    case TIOCGICOUNT: {
      Counters c;
      int64_t st = call(port, kolvanetty::kGetCounters, nullptr, 0, &c, sizeof c);
      if (st == 0) {
        struct serial_icounter_struct* ic = static_cast<struct serial_icounter_struct*>(arg);
        memset(ic, 0, sizeof *ic);
        ic->cts = static_cast<int>(c.cts);
        ic->dsr = static_cast<int>(c.dsr);
        ic->rng = static_cast<int>(c.ring);
        ic->dcd = static_cast<int>(c.dcd);
        if (!p.have_seen) {
          p.seen = c;
          p.have_seen = 1;
        }
      }
      *ret = result(st);
      return 1;
    }
    case TIOCSBRK:
      *ret = result(call(port, IOCTL_SERIAL_SET_BREAK_ON));
      return 1;
    case TIOCCBRK:
      *ret = result(call(port, IOCTL_SERIAL_SET_BREAK_OFF));
      return 1;
    case TCSETS:
    case TCSETSW:
    case TCSETSF: {
      const KernelTermios* t = static_cast<const KernelTermios*>(arg);
      uint32_t speed = speed_of(t->c_cflag & CBAUD);
      LineSettingsMsg m = settings_msg(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc, speed, speed);
      call(port, kolvanetty::kPushSettings, &m, sizeof m);
      return 0;  // and the PTY takes what it can hold
    }
    default:
      break;
  }
  if (request == kTcsets2 || request == kTcsetsw2 || request == kTcsetsf2) {
    const KernelTermios2* t = static_cast<const KernelTermios2*>(arg);
    uint32_t ospeed = (t->c_cflag & CBAUD) == kBother ? t->c_ospeed : speed_of(t->c_cflag & CBAUD);
    LineSettingsMsg m = settings_msg(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc, ospeed, ospeed);
    call(port, kolvanetty::kPushSettings, &m, sizeof m);
    return 0;
  }
  (void)fd;
  return 0;
}

bool ours(unsigned long request) {
  switch (request) {
    case TIOCMGET: case TIOCMSET: case TIOCMBIS: case TIOCMBIC: case TIOCMIWAIT: case TIOCGICOUNT:
    case TIOCSBRK: case TIOCCBRK: case TCSETS: case TCSETSW: case TCSETSF: case TCSBRK: case TCSBRKP:
      return true;
    default:
      return request == kTcsets2 || request == kTcsetsw2 || request == kTcsetsf2;
  }
}

// Break for `ms` milliseconds on a tuvaro port; g_mu held only around the requests.
int timed_break(int fd, long ms, bool* handled) {
  int port;
  int64_t st;
  {
    Locked lock;
    port = lock ? find_port(fd) : -1;
    st = port >= 0 ? call(port, IOCTL_SERIAL_SET_BREAK_ON) : 0;
  }
  *handled = port >= 0;
  if (port < 0) return 0;
  if (st != 0) return result(st);
  sleep_ms(ms);
  Locked lock;
  port = lock ? find_port(fd) : -1;
  return result(port >= 0 ? call(port, IOCTL_SERIAL_SET_BREAK_OFF) : -1);
}

// The port's data bits, parity and stop bits in `cflag` (read from tuvaro),
// in place of the PTY's 8 bits without parity. Unchanged when `fd` is not a
// port of ours or tuvaro cannot be asked. errno is kept.
void show_port_line(int fd, tcflag_t* cflag) {
  const int saved = errno;
  SERIAL_LINE_CONTROL lc;
  int64_t st = -1;
  {
    Locked lock;
    int port = lock ? find_port(fd) : -1;
    if (port >= 0) st = call(port, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, sizeof lc);
  }
  errno = saved;
  if (st != 0) return;
  tcflag_t c = *cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  switch (lc.WordLength) {
    case 5: c |= CS5; break;
    case 6: c |= CS6; break;
    case 7: c |= CS7; break;
    default: c |= CS8; break;
  }
  switch (lc.Parity) {
    case 1: c |= PARENB | PARODD; break;
    case 2: c |= PARENB; break;
    case 3: c |= PARENB | PARODD | CMSPAR; break;
    case 4: c |= PARENB | CMSPAR; break;
    default: break;
  }
  if (lc.StopBits != 0) c |= CSTOPB;  // 1.5 (with 5 data bits) or 2
  *cflag = c;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!ours(request)) return real_ioctl(fd, request, arg);

  const int saved = errno;
  if (request == TCSBRK || request == TCSBRKP) {
    // TCSBRK with 0 (and TCSBRKP with 0) is a break; any other value a drain.
    if (reinterpret_cast<uintptr_t>(arg) != 0) return tcdrain(fd);
    bool handled = false;
    int r = timed_break(fd, 250, &handled);
    if (!handled) {
      errno = saved;
      return real_ioctl(fd, request, arg);
    }
    if (r == 0) errno = saved;
    return r;
  }
  if (request == TIOCMIWAIT) {
    char name[sizeof(Port::name)];
    Counters since, woke;
    int port, have_since = 0;
    {
      Locked lock;
      port = lock ? find_port(fd) : -1;
      if (port >= 0) {
        memcpy(name, g_ports[port].name, sizeof name);
        since = g_ports[port].seen;
        have_since = g_ports[port].have_seen;
      }
    }
    if (port < 0) {
      errno = saved;
      return real_ioctl(fd, request, arg);
    }
    int r = wait_lines(name, fd, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)), have_since ? &since : NULL,
                       &woke);
    if (r == 1) {
      errno = saved;
      return real_ioctl(fd, request, arg);
    }
    if (r == 0) {
      Locked lock;
      port = lock ? find_port(fd) : -1;
      if (port >= 0 && strcmp(g_ports[port].name, name) == 0) {
        g_ports[port].seen = woke;
        g_ports[port].have_seen = 1;
      }
      errno = saved;
    }
    return r;
  }

  int ret = 0, done, err;
  {
    Locked lock;
    int port = lock ? find_port(fd) : -1;
    done = port >= 0 ? serve(port, fd, request, arg, &ret) : 0;
    err = errno;
  }
  if (done) {
    errno = ret == 0 ? saved : err;
    return ret;
  }
  errno = saved;
  return real_ioctl(fd, request, arg);
}

__attribute__((visibility("default"))) int tcsetattr(int fd, int action, const struct termios* t) noexcept {
  TcsetattrFn real = next_symbol(g_tcsetattr, "tcsetattr");
  if (!real) return fail(ENOSYS);
  if (!t) return real(fd, action, t);
  const int saved = errno;
  int64_t st = -1;
  {
    Locked lock;
    int port = lock ? find_port(fd) : -1;
    if (port >= 0) {
      uint32_t ospeed = speed_of(cfgetospeed(t)), ispeed = speed_of(cfgetispeed(t));
      LineSettingsMsg m = settings_msg(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc,
                                       ispeed ? ispeed : ospeed, ospeed);
      st = call(port, kolvanetty::kPushSettings, &m, sizeof m);
    }
  }
  errno = saved;
  if (st != 0) return real(fd, action, t);  // not a port of ours, or tuvaro is gone: the plain PTY
  // tuvaro took them. The PTY keeps only 8 data bits without parity, and
  // libc reports EINVAL when it reads back something else; it is given what
  // it can hold, and tcgetattr shows the port's settings.
  struct termios held = *t;
  held.c_cflag = (held.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  return real(fd, action, &held);
}

__attribute__((visibility("default"))) int tcgetattr(int fd, struct termios* t) noexcept {
  TcgetattrFn real = next_symbol(g_tcgetattr, "tcgetattr");
  if (!real) return fail(ENOSYS);
  int r = real(fd, t);
  if (r == 0) show_port_line(fd, &t->c_cflag);
  return r;
}

// A PTY drains at once; on a real port tcdrain returns once the bytes are
// out. tuvaro answers once TxQ has been taken, on a connection of its own
// (the wait may be long) and without g_mu.
__attribute__((visibility("default"))) int tcdrain(int fd) noexcept {
  TcdrainFn real = next_symbol(g_tcdrain, "tcdrain");
  if (!real) return fail(ENOSYS);
  int r = real(fd);
  if (r != 0) return r;
  const int saved = errno;
  char name[sizeof(Port::name)];
  int port;
  {
    Locked lock;
    port = lock ? find_port(fd) : -1;
    if (port >= 0) memcpy(name, g_ports[port].name, sizeof name);
  }
  if (port < 0) return 0;
  int door = connect_door(name, fd);
  if (door < 0) return 0;  // tuvaro gone: the plain PTY
  int64_t st = exchange(door, 1, kolvanetty::kDrain, nullptr, 0, nullptr, 0, -1);
  int err = errno;
  close(door);
  if (st < 0) return fail(err == EINTR ? EINTR : EIO);
  if (st == 0) errno = saved;
  return result(st);
}

__attribute__((visibility("default"))) int tcsendbreak(int fd, int duration) noexcept {
  TcsendbreakFn real = next_symbol(g_tcsendbreak, "tcsendbreak");
  const int saved = errno;
  bool handled = false;
  int r = timed_break(fd, duration > 0 ? duration : 250, &handled);
  if (!handled) {
    errno = saved;
    return real ? real(fd, duration) : fail(ENOSYS);
  }
  if (r == 0) errno = saved;
  return r;
}

}  // extern "C"
