// A process with ten idle message threads and no armed timer must not wake up
// periodically. The voluntary context switches of every thread but the
// measuring one are counted over a window of real time.
#include <dirent.h>
#include <unistd.h>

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

// Per thread id: (state letter, voluntary context switches).
std::map<int, std::pair<char, long>> thread_stats() {
  std::map<int, std::pair<char, long>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (struct dirent* d = ::readdir(dir)) {
    int tid = std::atoi(d->d_name);
    if (tid <= 0) continue;
    std::ifstream status(std::string("/proc/self/task/") + d->d_name + "/status");
    std::string line;
    char state = '?';
    long voluntary = -1;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line[line.find_first_not_of(" \t", 6)];
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::atol(line.c_str() + 24);
    }
    out[tid] = {state, voluntary};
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

  const int self = static_cast<int>(::gettid());
  // All helper threads have gone to sleep in their waits.
  ASSERT_TRUE(testutil::wait_until([&] {
    auto stats = thread_stats();
    if (stats.size() < 12) return false;
    for (const auto& [tid, s] : stats)
      if (tid != self && s.first != 'S') return false;
    return true;
  }));

  const char* env = std::getenv("KOLVANE_IDLE_WINDOW_MS");
  const int windowMs = env ? std::atoi(env) : 2000;
  auto before = thread_stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));  // the measured window
  auto after = thread_stats();

  long wakeups = 0;
  std::string perThread;
  for (const auto& [tid, s] : after) {
    if (tid == self) continue;
    auto it = before.find(tid);
    long n = s.second - (it == before.end() ? 0 : it->second.second);
    wakeups += n;
    if (n) perThread += " " + std::to_string(tid) + ":" + std::to_string(n);
  }
  std::printf("idle wake-ups: %ld voluntary context switches in %zu helper threads over %d ms\n",
              wakeups, after.size() - 1, windowMs);
  RecordProperty("wakeups", static_cast<int>(wakeups));
  EXPECT_EQ(wakeups, 0) << "threads that woke up:" << perThread;

  for (auto& t : idle) EXPECT_EQ(t->thread.stop(5000), 0);
}

}  // namespace
