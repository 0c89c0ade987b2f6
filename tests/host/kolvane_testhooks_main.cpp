// The test build of kolvane: the dispatcher with fault seams driven by the
// environment. Built for the tests only and never installed.
//   KOLVANE_TEST_FAULT=segv|bus|ill|fpe|abrt   fault once the dispatcher runs
//   KOLVANE_TEST_FAULT_IN_REPORT=1             fault again inside the crash report
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatcher/host/entry.h"
#include "dispatcher/host/test_hooks.h"

namespace {

std::string g_fault;

// The faults are the point here: the undefined-behaviour sanitizer must not
// catch them first.
__attribute__((no_sanitize("undefined"))) void write_through_null() {
  volatile int* volatile p = nullptr;  // volatile: neither the address nor the store is optimised away
  *p = 1;
}

// A mapped page past the end of its file raises SIGBUS when touched.
void touch_past_end_of_file() {
  char path[] = "/tmp/kolvane-bus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  unlink(path);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return;
  (void)*static_cast<volatile char*>(page);
}

__attribute__((no_sanitize("undefined"))) void divide_by_zero() {
  // Both operands unknown to the compiler, so a real division is made.
  volatile int one = 1, zero = 0;
  volatile int result = one / zero;
  (void)result;
}

void fault() {
  if (g_fault == "segv") write_through_null();
  else if (g_fault == "bus") touch_past_end_of_file();
  else if (g_fault == "ill") __builtin_trap();
  else if (g_fault == "fpe") divide_by_zero();
  else if (g_fault == "abrt") std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* f = std::getenv("KOLVANE_TEST_FAULT")) {
    g_fault = f;
    test_hooks().after_start = fault;
  }
  if (const char* r = std::getenv("KOLVANE_TEST_FAULT_IN_REPORT"); r && std::strcmp(r, "1") == 0)
    test_hooks().during_crash_report = write_through_null;
  return kolvane_main(argc, argv);
}
