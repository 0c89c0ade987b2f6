// A process with ten idle message threads and no armed timer must not wake up
// periodically. The voluntary context switches of those threads and of the
// timer thread are counted over a window of real time.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/core/message_thread.h"
#include "dispatcher/core/timer.h"
#include "platform/event.h"
#include "support/test_util.h"

namespace {

struct Idle {
  MessageThread<Idle> thread;
  int loop(MessageThread<Idle>&) {
    return message_loop([](const ThreadMessage&) {});
  }
};

struct Stat {
  char state;
  long voluntary;  // voluntary context switches so far
};

// Our idle threads and the timer thread, by thread id (a sanitizer's own
// helper threads are left out).
std::map<int, Stat> thread_stats() {
  std::map<int, Stat> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (struct dirent* d = ::readdir(dir)) {
    int tid = std::atoi(d->d_name);
    if (tid <= 0) continue;
    std::string dirName = std::string("/proc/self/task/") + d->d_name;
    std::string comm = testutil::read_file(dirName + "/comm");
    if (comm.rfind("Idle", 0) != 0 && comm.rfind("kolvane-timer", 0) != 0) continue;
    std::ifstream status(dirName + "/status");
    std::string line;
    char state = '?';
    long voluntary = -1;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line[line.find_first_not_of(" \t", 6)];
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::atol(line.c_str() + 24);
    }
    out[tid] = Stat{state, voluntary};
  }
  ::closedir(dir);
  return out;
}

TEST(IdleProcess, TenIdleMessageThreadsDoNotWakeUp) {
  std::vector<std::unique_ptr<Idle>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Idle>());
    idle.back()->thread.bind(idle.back().get(), &Idle::loop, "Idle" + std::to_string(i));
    ASSERT_EQ(idle.back()->thread.start(i % 2), 0);  // half of them held first
  }
  for (auto& t : idle) ASSERT_EQ(t->thread.resume(), 0);
  // The timer thread exists, with nothing armed; the registry is empty.
  {
    platform::Event fired;
    OneShotTimer timer;
    timer.arm(1, [](void* e) { static_cast<platform::Event*>(e)->set(); }, &fired);
    ASSERT_TRUE(fired.wait(10000));
  }
  (void)timer_registry();

  // All of them have gone to sleep in their waits.
  ASSERT_TRUE(testutil::wait_until([&] {
    auto stats = thread_stats();
    if (stats.size() != 11) return false;
    for (const auto& [tid, s] : stats)
      if (s.state != 'S') return false;
    return true;
  }));

  const char* env = std::getenv("KOLVANE_IDLE_WINDOW_MS");
  const int windowMs = env ? std::atoi(env) : 2000;
  struct rusage usageBefore, usageAfter;
  ::getrusage(RUSAGE_SELF, &usageBefore);
  auto before = thread_stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));  // the measured window
  auto after = thread_stats();
  ::getrusage(RUSAGE_SELF, &usageAfter);

  long wakeups = 0;
  std::string perThread;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    long n = s.voluntary - (it == before.end() ? 0 : it->second.voluntary);
    wakeups += n;
    if (n) perThread += " " + std::to_string(tid) + ":" + std::to_string(n);
  }
  std::printf("idle wake-ups: %ld voluntary context switches in %zu threads over %d ms\n",
              wakeups, after.size(), windowMs);
  std::printf("whole process (getrusage, the measuring thread's own sleep included): %ld\n",
              usageAfter.ru_nvcsw - usageBefore.ru_nvcsw);
  RecordProperty("wakeups", static_cast<int>(wakeups));
  EXPECT_EQ(wakeups, 0) << "threads that woke up:" << perThread;

  for (auto& t : idle) EXPECT_EQ(t->thread.stop(5000), 0);
}

}  // namespace
