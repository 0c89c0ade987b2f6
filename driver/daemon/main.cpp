// tuvaro: the virtual serial port driver daemon.
//   tuvaro --foreground   serve in the foreground (systemd Type=notify)
//   tuvaro --daemon       detach; returns once the driver's sockets exist
// SIGTERM and SIGINT unload the driver (every port deleted, pending requests
// cancelled) and end the daemon. KOLVANE_ROOT relocates every file it makes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "driver/daemon/server.h"
#include "driver/trace.h"
#include "platform/registry.h"
#include "platform/version_info.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: tuvaro --foreground | --daemon [--trace] | --version\n"
               "  --foreground  serve in the foreground (for systemd, Type=notify)\n"
               "  --daemon      detach and serve in the background\n"
               "  --trace       write the driver's debug trace to stderr (foreground only)\n");
}

// A relative KOLVANE_ROOT would change meaning once a daemon leaves its
// working directory.
void absolutize_root() {
  const char* root = std::getenv("KOLVANE_ROOT");
  if (!root || !*root || root[0] == '/') return;
  char resolved[PATH_MAX];
  if (::realpath(root, resolved)) ::setenv("KOLVANE_ROOT", resolved, 1);
}

// Forks twice; the original process waits until the daemon reports through
// `ready_fd` whether it serves, and exits with that result.
int daemonize(int* ready_fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    ::close(p[1]);
    char ok = 0;
    ssize_t n;
    do n = ::read(p[0], &ok, 1);
    while (n < 0 && errno == EINTR);
    std::_Exit(n == 1 && ok == 1 ? 0 : 1);
  }
  ::close(p[0]);
  ::setsid();
  pid = ::fork();
  if (pid < 0) std::_Exit(1);
  if (pid > 0) std::_Exit(0);
  (void)!::chdir("/");
  ::umask(022);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  *ready_fd = p[1];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false, daemon = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--foreground") foreground = true;
    else if (a == "--daemon") daemon = true;
    else if (a == "--trace") trace = true;
    else if (a == "--version") return platform::print_program_version("tuvaro");
    else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tuvaro: unknown argument \"%s\"\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (foreground == daemon) {
    usage(stderr);
    return 2;
  }

  absolutize_root();
  // Stop signals are read through a signalfd on the loop; they are blocked
  // before any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int ready_fd = -1;
  if (daemon) {
    if (daemonize(&ready_fd) != 0) {
      std::fprintf(stderr, "tuvaro: cannot detach: %s\n", std::strerror(errno));
      return 1;
    }
    ::openlog("tuvaro", LOG_PID, LOG_DAEMON);
  } else if (trace) {
    tuvaro::set_trace_sink(tuvaro::stderr_trace_sink());
  }

  std::string reg_error;
  std::unique_ptr<platform::RegistryStore> registry = platform::RegistryStore::open_default(&reg_error);
  tuvaro::daemon::Server::Options opts;
  opts.registry = registry.get();
  opts.syslog = daemon;
  // Serve as a daemon without data channels does (what the dispatcher's
  // fallback for an older daemon is tested against).
  if (const char* v = std::getenv("TUVARO_DATA_CHANNELS"); v && std::string_view(v) == "0") opts.data_channels = false;
  tuvaro::daemon::Server server(opts);
  if (!registry) server.log("registry store unavailable (" + reg_error + "); no ports are recreated");
  server.watch_signals({SIGTERM, SIGINT});

  std::string error;
  if (!server.start(&error)) {
    server.log(error);
    return 1;
  }
  if (ready_fd >= 0) {
    char ok = 1;
    (void)!::write(ready_fd, &ok, 1);
    ::close(ready_fd);
  }
  sd_notify(0, "READY=1");
  server.run();
  sd_notify(0, "STOPPING=1");
  server.unload();
  return 0;
}
