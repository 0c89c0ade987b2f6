// The watchdog's view of a worker thread: stuck only with work waiting,
// outside a call to its peer, and without a wake for two looks in a row.
#include "dispatcher/core/progress_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One round: what the thread does before the watchdog looks, and the answer.
struct Round {
  bool wakes;     // the thread takes a message in this round
  bool work;      // something waits for it when the watchdog looks
  bool inPeer;    // it sits in a call to its peer when the watchdog looks
  bool progress;  // the look's answer
};

struct Case {
  const char* name;
  std::vector<Round> rounds;
};

class Rounds : public ::testing::TestWithParam<Case> {};

TEST_P(Rounds, AnswerEachLook) {
  ProgressWatch w;
  std::unique_ptr<ProgressWatch::PeerCall> call;  // open across the rounds marked inPeer
  size_t i = 0;
  for (const Round& r : GetParam().rounds) {
    if (!r.inPeer) call.reset();
    if (r.wakes) w.woke();
    if (r.inPeer && !call) call = std::make_unique<ProgressWatch::PeerCall>(w);
    EXPECT_EQ(w.look(r.work), r.progress) << "round " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Watch, Rounds,
    ::testing::Values(
        Case{"IdleIsNeverStuck", {{false, false, false, true}, {false, false, false, true}, {false, false, false, true}}},
        Case{"BusyAndWakingIsNotStuck", {{true, true, false, true}, {true, true, false, true}, {true, true, false, true}}},
        Case{"WorkWithoutAWakeForTwoLooks",
             {{true, true, false, true}, {false, true, false, true}, {false, true, false, false},
              {false, true, false, false}, {true, true, false, true}}},
        Case{"OneStillLookIsNotYetStuck",
             {{true, true, false, true}, {false, true, false, true}, {true, true, false, true},
              {false, true, false, true}}},
        // An application that does not read, a device holding its flow.
        Case{"WaitingOnThePeerIsNotStuck",
             {{true, true, true, true}, {false, true, true, true}, {false, true, true, true},
              {false, true, true, true}}},
        Case{"WorkGoneEndsTheEpisode",
             {{false, true, false, true}, {false, true, false, false}, {false, false, false, true},
              {false, true, false, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With real threads: one blocked outside any peer call is seen stuck, one
// blocked in a peer call is not, and both are fine again once they move.
TEST(ProgressWatchThreads, ABlockedThreadIsStuckOnlyOutsideAPeerCall) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  ProgressWatch stuck, waiting;
  auto block = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread a([&] {
    stuck.woke();  // took its message, then blocks on something of its own
    block();
    stuck.woke();
  });
  std::thread b([&] {
    waiting.woke();
    ProgressWatch::PeerCall call(waiting);
    block();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return started == 2; });
  }
  // The first look takes in the wakes so far.
  EXPECT_TRUE(stuck.look(true));
  EXPECT_TRUE(waiting.look(true));
  std::vector<bool> seenStuck, seenWaiting;
  for (int i = 0; i < 3; ++i) {
    seenStuck.push_back(stuck.look(true));
    seenWaiting.push_back(waiting.look(true));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(seenStuck, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(seenWaiting, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(stuck.look(true));
  EXPECT_TRUE(waiting.look(true));
}

}  // namespace
