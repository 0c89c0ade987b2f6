// Programs started by the dispatcher and the API library (systemctl, the
// driver daemon) begin with default signal handling, whatever the starting
// thread had blocked or ignored.
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "support/test_util.h"

namespace {

// The SigBlk / SigIgn mask of a /proc/<pid>/status text.
uint64_t status_mask(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

uint64_t bit(int sig) { return 1ull << (sig - 1); }

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
  testutil::TempRoot root;
  const std::string out = root / "status";
  // As in console mode: the stop signals blocked in every thread; and one
  // signal ignored, as a shell's background job has it.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore{}, old_hup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);

  platform::SpawnResult r =
      platform::spawn_and_wait({"/bin/sh", "-c", "exec cat /proc/self/status > \"$0\"", out}, std::chrono::seconds(10));

  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(r.error, 0);
  ASSERT_TRUE(r.exited);
  std::string status = testutil::read_file(out);
  EXPECT_EQ(status_mask(status, "SigBlk") & (bit(SIGINT) | bit(SIGTERM)), 0u) << status;
  EXPECT_EQ(status_mask(status, "SigIgn") & bit(SIGHUP), 0u) << status;
}

}  // namespace
