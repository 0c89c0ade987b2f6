#pragma once
// Console mode: the console control handler on a signal thread of its own
// (SIGINT is Ctrl+C; SIGHUP and SIGTERM close the console) and the key loop
// of the console run.
#include <thread>

#include "platform/unique_fd.h"

enum ConsoleEvent { CONSOLE_CTRL_C = 0, CONSOLE_CLOSE = 2 };

// Runs the stop of a console run: false means "not handled", after which the
// process ends as the console's default handling would.
bool ConsoleControlHandler(int event);

class ConsoleHost {
 public:
  // Call before any other thread exists: the handled signals are blocked in
  // every thread and read from a signalfd.
  ConsoleHost();
  ~ConsoleHost();
  ConsoleHost(const ConsoleHost&) = delete;
  ConsoleHost& operator=(const ConsoleHost&) = delete;

  bool ok() const { return ok_; }

  // Waits for one key (no echo when stdin is a terminal) and returns it, or
  // returns -1 when the process is to end (a console stop has run). At the
  // end of input only the stop is waited for.
  int wait_key();

  static ConsoleHost* current() { return current_; }

 private:
  void signal_loop();
  void request_end();

  bool ok_ = false;
  platform::UniqueFd signal_fd_;  // signalfd of SIGINT, SIGHUP, SIGTERM
  platform::UniqueFd quit_fd_;    // eventfd: ends the signal thread
  platform::UniqueFd end_fd_;     // eventfd: the process is to end
  bool stdin_eof_ = false;
  struct RawTerminal;             // raw keys for the length of one wait_key
  std::thread signal_thread_;
  std::thread stopper_;           // runs the first console stop
  static ConsoleHost* current_;
};
