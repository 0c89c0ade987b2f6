#include "dispatcher/host/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "dispatcher/config/log.h"
#include "dispatcher/host/lifecycle.h"
#include "dispatcher/host/process_state.h"
#include "dispatcher/host/service.h"

ConsoleHost* ConsoleHost::current_ = nullptr;

namespace {

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// Nothing here reads the eventfd back, so one write leaves it readable for good and later polls
// see it too.
void signal_eventfd(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do n = ::write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

}  // namespace

bool ConsoleControlHandler(int event) {
  if (event != CONSOLE_CTRL_C && event != CONSOLE_CLOSE) return false;
  // A stop during the start-up waits here until the start-up, cut short,
  // is over; a stop from another source leaves this one nothing to do.
  if (lifecycle().claim_stop()) {
    process_state().stopping = true;
    log_write(LOG_LEVEL_SYSTEM, "Stopping.....");
    ServiceStop();
    log_write(LOG_LEVEL_SYSTEM, "KOLVANE Stopped.....");
  } else {
    log_write(LOG_LEVEL_SYSTEM, "Alreary trying to stop");
  }
  return false;
}

ConsoleHost::ConsoleHost() {
  current_ = this;
  sigset_t set = handled_signals();
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return;
  signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  quit_fd_.reset(eventfd(0, EFD_CLOEXEC));
  end_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (signal_fd_ && quit_fd_ && end_fd_) {
    try {
      signal_thread_ = std::thread([this] { signal_loop(); });
    } catch (const std::system_error&) {
    }
  }
  if (!signal_thread_.joinable()) {
    // Nobody would read the blocked signals: Ctrl+C and closing the console
    // keep their default action (the process ends) instead of doing nothing.
    signal_fd_.reset();
    quit_fd_.reset();
    end_fd_.reset();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  ok_ = true;
}

ConsoleHost::~ConsoleHost() {
  if (quit_fd_) signal_eventfd(quit_fd_.get());
  if (signal_thread_.joinable()) signal_thread_.join();
  if (stopper_.joinable()) stopper_.join();
  if (current_ == this) current_ = nullptr;
}

// The terminal is raw only while a key is waited for: whatever ends the
// process elsewhere (the start-up's quick exit when the port framework is
// closing) leaves it as it was.
struct ConsoleHost::RawTerminal {
  struct termios saved{};
  bool set = false;
  RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    set = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (set) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

void ConsoleHost::request_end() { signal_eventfd(end_fd_.get()); }

void ConsoleHost::signal_loop() {
  for (;;) {
    struct pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {quit_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    struct signalfd_siginfo info;
    if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) continue;
    int event = info.ssi_signo == SIGINT ? CONSOLE_CTRL_C : CONSOLE_CLOSE;
    // stopper_ stays joinable until the destructor joins it, so later signals take the else branch
    // even after the first stop has finished.
    if (!stopper_.joinable()) {
      // The stop runs on a thread of its own so that a second request is
      // still answered while it is under way.
      stopper_ = std::thread([this, event] {
        ConsoleControlHandler(event);
        request_end();  // not handled: the process ends
      });
    } else {
      ConsoleControlHandler(event);
    }
  }
}

int ConsoleHost::wait_key() {
  RawTerminal raw;
  for (;;) {
    struct pollfd fds[2] = {{end_fd_.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t n = stdin_eof_ ? 1 : 2;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents) return -1;
    if (n == 2 && fds[1].revents) {
      unsigned char c;
      ssize_t r = ::read(STDIN_FILENO, &c, 1);
      if (r == 1) return c;
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      stdin_eof_ = true;  // end of input: only a stop ends the wait now
    }
  }
}
