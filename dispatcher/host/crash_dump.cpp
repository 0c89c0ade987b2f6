#include "dispatcher/host/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dispatcher/config/log.h"
#include "dispatcher/host/test_hooks.h"
#include "platform/paths.h"
#include "platform/signal_safe.h"
#include "platform/version_info.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The handler's own stack, so that a stack overflow of the main thread can
// still be reported.
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];
// A report that hangs (a lock held by the crashed code, a stuck disk) must not
// keep a crashed service from being restarted: SIGALRM then ends the process.
constexpr unsigned kReportSeconds = 30;

using Line = platform::SignalSafeText<1024>;

// The thread whose crash is being reported; 0 while none is.
std::atomic<pid_t> g_crashing_tid{0};
CrashDumpModule* g_module = nullptr;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// The signal goes again with the default action once the handler returns
// (it is blocked while the handler runs), so the process ends by it.
void restore_default_and_raise(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

void log_line(const Line& line) { log_write_signal_safe(LOG_LEVEL_ERROR, line.c_str()); }

struct Registers {
  const char* name;
  uint64_t value;
};

// The general registers of the interrupted context, in log order.
void context_registers(const ucontext_t* uc, Registers out[18]) {
  static const char* const kNames[18] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP", "RIP",
                                         "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "EFLAGS"};
#if defined(__x86_64__)
  static const int kIndex[18] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_RIP,
                                 REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_EFL};
  for (int i = 0; i < 18; ++i) out[i] = {kNames[i], static_cast<uint64_t>(uc->uc_mcontext.gregs[kIndex[i]])};
#else
  (void)uc;
  for (int i = 0; i < 18; ++i) out[i] = {kNames[i], 0};
#endif
}

// Writes "NAME=<16 hex digits>" for regs[from, to) separated by blanks.
void put_registers(Line& line, const Registers* regs, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (i > from) line.ch(' ');
    line.str(regs[i].name).ch('=').hex(regs[i].value, 16);
  }
}

// Appends to the report file; remembers the first failure.
class ReportFile {
 public:
  explicit ReportFile(int fd) : fd_(fd) {}
  void put(const char* data, size_t size) {
    if (!platform::write_all_signal_safe(fd_, data, size) && !error_) error_ = errno ? errno : EIO;
  }
  void line(const Line& l) {
    put(l.c_str(), l.size());
    put("\n", 1);
  }
  void copy_file(const char* path) {
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      Line l;
      l.str("(").str(path).str(" unreadable)");
      line(l);
      return;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put(buf, static_cast<size_t>(n));
    }
    ::close(in);
  }
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace

struct CrashWriter {
  static void handle(int sig, siginfo_t* info, void* context);
  static void write_report(ReportFile& out, const CrashDumpModule& m, int sig, const siginfo_t* info,
                           const Registers* regs, const platform::CivilTime& t, pid_t pid, pid_t tid);
};

void CrashWriter::write_report(ReportFile& out, const CrashDumpModule& m, int sig, const siginfo_t* info,
                               const Registers* regs, const platform::CivilTime& t, pid_t pid, pid_t tid) {
  Line l;
  out.line(l.str("KOLVANE crash report"));
  l.clear();
  out.line(l.str("Program: ").str(m.program_.empty() ? m.module_.c_str() : m.program_.c_str()));
  l.clear();
  out.line(l.str("Version: ").str(m.version_.c_str()));
  l.clear();
  out.line(l.str("Process: ").dec(pid).str(" Thread: ").dec(tid));
  l.clear();
  l.str("Time: ").dec(t.year, 4).ch('-').dec(t.month, 2).ch('-').dec(t.day, 2).ch(' ');
  out.line(l.dec(t.hour, 2).ch(':').dec(t.minute, 2).ch(':').dec(t.second, 2));
  l.clear();
  out.line(l.str("Signal: ").dec(sig).str(" (").str(signal_name(sig)).str("), code ").dec(info->si_code));
  l.clear();
  out.line(l.str("Fault address: 0x").hex(reinterpret_cast<uintptr_t>(info->si_addr), 16));
  out.put("\nRegisters:\n", 12);
  for (int row = 0; row < 18; row += 4) {
    l.clear();
    put_registers(l, regs, row, row + 4 < 18 ? row + 4 : 18);
    out.line(l);
  }
  out.put("\nBacktrace:\n", 12);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, out.fd());
  out.put("\nMemory map:\n", 13);
  out.copy_file("/proc/self/maps");
}

void CrashWriter::handle(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t none = 0;
  if (!g_crashing_tid.compare_exchange_strong(none, tid)) {
    if (none == tid) {
      // A crash inside this thread's own report: end with it, no second report.
      restore_default_and_raise(sig);
      return;
    }
    // Another thread is reporting its crash, which ends the process.
    for (;;) pause();
  }
  alarm(kReportSeconds);

  const CrashDumpModule& m = *g_module;
  const pid_t pid = getpid();
  Registers regs[18];
  context_registers(static_cast<const ucontext_t*>(context), regs);
  platform::CivilTime t = log_signal_safe_now();

  Line l;
  l.str("*****  Exception ").hex(static_cast<uint32_t>(sig), 8).str(" at address ").hex(regs[8].value, 8);
  log_line(l.str(" *****"));

  platform::SignalSafeText<4096> name;
  name.str(m.module_.c_str()).ch('-').str(m.version_.c_str()).ch('-');
  name.dec(t.year, 4).dec(t.month, 2).dec(t.day, 2).ch('-').dec(t.hour, 2).dec(t.minute, 2).dec(t.second, 2);
  name.ch('-').dec(pid).ch('-').dec(tid).str(".dmp");
  platform::SignalSafeText<4096> path;
  path.str(m.dump_dir_.c_str()).ch('/').str(name.c_str());
  int fd = -1;
  if (m.dump_dir_fd_ < 0) {
    l.clear();
    log_line(l.str("Crash report folder refused: ").str(m.dump_dir_refused_.c_str()));
    errno = m.dump_dir_errno_;
  } else {
    fd = create_crash_report(m.dump_dir_fd_, name.c_str());
  }
  l.clear();
  if (fd < 0) {
    log_line(l.str("Couldn't open handle for the dump file, GLE=").dec(errno));
  } else {
    log_line(l.str("Minidump will be stored in ").str(path.c_str()));
    l.clear();
    log_line(l.str(m.module_.c_str()).str(" version ").str(m.version_.c_str()));
  }

  l.clear();
  log_line(l.str("Registers: "));
  const int rows[][2] = {{0, 4}, {4, 8}, {8, 9}};
  for (const auto& r : rows) {
    l.clear();
    put_registers(l, regs, r[0], r[1]);
    log_line(l);
  }

  if (fd < 0) {
    l.clear();
    log_line(l.str("Unable to write dump file. Dump file handle is invalid"));
  } else {
    if (test_hooks().during_crash_report) test_hooks().during_crash_report();
    ReportFile out(fd);
    write_report(out, m, sig, info, regs, t, pid, tid);
    ::close(fd);
    // A report that could not be written says why instead of claiming success.
    l.clear();
    log_line(l.str("Dumping Done with result ").dec(out.error()));
  }

  restore_default_and_raise(sig);
  errno = saved_errno;
}

const char* CrashDumpModule::status_text() const {
  switch (status_) {
    case CRASH_E_OK: return "E_OK";
    case CRASH_E_DBGHELP_NOT_FOUND: return "E_DBGHELP_NOT_FOUND";
    case CRASH_E_MINIDUMP_WRITE_DUMP_NOT_FOUND: return "E_MINIDUMP_WRITE_DUMP_NOT_FOUND";
    case CRASH_E_MINIDUMP_DBGHELP_DLL_WRONG_VERSION: return "E_MINIDUMP_DBGHELP_DLL_WRONG_VERSION";
    default: return "";
  }
}

uint32_t CrashDumpModule::setup() {
  if (installed_) return status_ = CRASH_E_OK;

  program_ = platform::self_exe_path();
  std::string base = program_.substr(program_.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  module_ = base.empty() ? "orvan-module" : base;
  platform::VersionReader reader;
  version_ = reader.read_version() == 0 ? reader.product_version_text() : "version unknown";
  var_dir_ = platform::root_path("var");
  crash_dir_ = platform::root_path("var/crash");
  dump_dir_ = crash_dir_ + "/" + module_ + ".dmp";
  // The folders are made now, not inside the handler: var and var/crash as
  // the system keeps them, the report folder private to this user.
  ::mkdir(var_dir_.c_str(), 0755);
  ::mkdir(crash_dir_.c_str(), 0755);
  if (dump_dir_fd_ < 0) {
    dump_dir_fd_ = open_crash_folder(dump_dir_, &dump_dir_refused_);
    dump_dir_errno_ = dump_dir_fd_ < 0 ? errno : 0;
  }
  g_module = this;

  // The first backtrace() loads the unwinder, which must not happen inside
  // the handler.
  void* frames[2];
  (void)backtrace(frames, 2);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) return status_ = CRASH_E_DBGHELP_NOT_FOUND;

  struct sigaction sa{};
  sa.sa_sigaction = &CrashWriter::handle;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Every crash signal is blocked while a report is written: a fault inside
  // the report then ends the process at once instead of entering it again.
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kCrashSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return status_ = CRASH_E_MINIDUMP_WRITE_DUMP_NOT_FOUND;
  installed_ = true;
  return status_ = CRASH_E_OK;
}

int open_crash_folder(const std::string& dir, std::string* why) {
  auto refuse = [&](int err, const std::string& what) {
    if (why) *why = dir + " " + what;
    errno = err;
    return -1;
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(errno, std::string("cannot be made: ") + std::strerror(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(ELOOP, "is a symbolic link");
    return refuse(err, std::string("cannot be opened: ") + std::strerror(err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return refuse(err, std::string("cannot be examined: ") + std::strerror(err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return refuse(EACCES, "belongs to user " + std::to_string(st.st_uid) + ", not to this process's user " +
                              std::to_string(::geteuid()));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return refuse(err, std::string("cannot be made private: ") + std::strerror(err));
  }
  return fd;
}

int create_crash_report(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

CrashDumpModule& crash_module() {
  static CrashDumpModule* module = [] {
    auto* m = new CrashDumpModule;  // lives for the process: the handler may run at exit
    m->setup();
    return m;
  }();
  return *module;
}
