#include "dispatcher/core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::ManualTimerService;
using std::chrono::milliseconds;

// ---- deadline queue --------------------------------------------------------

void note(platform::TimerId, void*) {}

TEST(DeadlineQueue, PopsByDeadlineThenByArmingOrder) {
  platform::DeadlineQueue q;
  int a, b;
  // Added first but due last, while the next two share the deadline 10, so that only their arming
  // order can decide between them.
  auto late = q.add(milliseconds(20), note, &a);
  auto first = q.add(milliseconds(10), note, &a);
  auto second = q.add(milliseconds(10), note, &b);
  auto gone = q.add(milliseconds(5), note, &b);
  EXPECT_TRUE(q.remove(gone));
  EXPECT_FALSE(q.remove(gone));
  // The entry due at 5 has been removed, so the earliest deadline is 10.
  EXPECT_EQ(q.next_deadline(), milliseconds(10));
  platform::DeadlineQueue::Entry e;
  // A deadline is inclusive: nothing is due at 9, and both entries for 10 are due at 10.
  EXPECT_FALSE(q.pop_due(milliseconds(9), e));
  ASSERT_TRUE(q.pop_due(milliseconds(10), e));
  EXPECT_EQ(e.id, first);
  ASSERT_TRUE(q.pop_due(milliseconds(10), e));
  EXPECT_EQ(e.id, second);
  // The other entry with this context was popped above, so this removes the one due at 20 and
  // leaves the queue empty.
  q.remove_context(&a);
  EXPECT_TRUE(q.empty());
  EXPECT_NE(late, 0u);
}

// ---- OneShotTimer on a manual clock ----------------------------------------

struct Fired {
  std::vector<uint64_t> at;
  ManualTimerService* clock;
  static void callback(void* self) {
    auto* f = static_cast<Fired*>(self);
    // Records the clock as the callback sees it. During one large advance that is the timer's own
    // deadline, not the time at which the advance ends.
    f->at.push_back(f->clock->now_ms());
  }
};

TEST(OneShotTimer, FiresOnceAfterItsDelay) {
  ManualTimerService clock;
  Fired fired{{}, &clock};
  OneShotTimer timer(clock);
  EXPECT_FALSE(timer.isArmed());
  EXPECT_NE(timer.arm(100, &Fired::callback, &fired), 0u);
  EXPECT_TRUE(timer.isArmed());
  // Stops one millisecond short of the delay, so the next step of 1 lands exactly on it.
  clock.advance(99);
  EXPECT_TRUE(fired.at.empty());
  clock.advance(1);
  EXPECT_EQ(fired.at, std::vector<uint64_t>{100});
  EXPECT_FALSE(timer.isArmed());
  clock.advance(1000);
  EXPECT_EQ(fired.at.size(), 1u);
}

TEST(OneShotTimer, ArmingAgainReplacesThePendingTimer) {
  ManualTimerService clock;
  Fired fired{{}, &clock};
  OneShotTimer timer(clock);
  timer.arm(100, &Fired::callback, &fired);
  clock.advance(60);
  // The delay counts from this call: armed at 60, it fires at 160, and the earlier deadline of 100
  // is dropped.
  timer.arm(100, &Fired::callback, &fired);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1000);
  EXPECT_EQ(fired.at, std::vector<uint64_t>{160});
}

TEST(OneShotTimer, CancelledTimerDoesNotFire) {
  ManualTimerService clock;
  Fired fired{{}, &clock};
  OneShotTimer timer(clock);
  timer.arm(100, &Fired::callback, &fired);
  timer.cancel();
  EXPECT_FALSE(timer.isArmed());
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(1000);
  EXPECT_TRUE(fired.at.empty());
}

// A service whose kill comes too late, as when the callback is already on its
// way: the timer must ignore the stale id.
class LateKillService : public ManualTimerService {
 public:
  // Does nothing, so replaced and cancelled timers stay in the service and still come due.
  void kill(platform::TimerId) override {}
};

TEST(OneShotTimer, StaleIdsAreIgnored) {
  LateKillService clock;
  Fired fired{{}, &clock};
  {
    OneShotTimer timer(clock);
    timer.arm(50, &Fired::callback, &fired);
    // The first timer still comes due at 50, but its id is no longer the current one, so just the
    // firing at 100 is passed on.
    timer.arm(100, &Fired::callback, &fired);
    clock.advance(1000);
    EXPECT_EQ(fired.at, std::vector<uint64_t>{100});
    timer.arm(50, &Fired::callback, &fired);
    timer.cancel();
    clock.advance(1000);
    EXPECT_EQ(fired.at.size(), 1u);
    // Left armed at the end of the block. As kill does nothing here, the destructor must clear its
    // entries in another way, or a later tick would call into a destroyed timer.
    timer.arm(50, &Fired::callback, &fired);
  }
  EXPECT_EQ(clock.pending(), 0u);  // the destructor removed what it left
}

// ---- OneShotTimer on the process-wide timer thread -------------------------

void signal(void* event) { static_cast<platform::Event*>(event)->set(); }

TEST(OneShotTimer, SystemTimerFiresAfterTheDelay) {
  // Declared before the timer and so destroyed after it; the callback sets this event from the
  // timer thread.
  platform::Event done;
  OneShotTimer timer;
  auto begin = Clock::now();
  ASSERT_NE(timer.arm(20, &signal, &done), 0u);
  ASSERT_TRUE(done.wait(10000));
  EXPECT_GE(Clock::now() - begin, milliseconds(20));
  // This may run while the callback is still returning, so the timer has to count as not armed
  // before it calls the callback.
  EXPECT_FALSE(timer.isArmed());
}

TEST(OneShotTimer, SystemTimerDropsACancelledTimer) {
  platform::Event cancelledFired, markerFired;
  OneShotTimer cancelled, marker;
  cancelled.arm(10, &signal, &cancelledFired);
  cancelled.cancel();
  // Due 50 ms after the cancelled timer would have been, so its firing shows that the other one's
  // time has passed.
  marker.arm(60, &signal, &markerFired);
  ASSERT_TRUE(markerFired.wait(10000));
  EXPECT_FALSE(cancelledFired.is_set());  // it would have come first
}

TEST(OneShotTimer, SystemTimerSurvivesArmingCancellingAndDestroyingFromManyThreads) {
  std::atomic<int> fired{0};
  auto count = [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); };
  platform::Event done;  // outlives the timer whose callback sets it
  std::atomic<int> armed{0};
  OneShotTimer shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) {
          shared.cancel();
        } else {
          shared.arm(i % 2, count, &fired);
          armed.fetch_add(1);
        }
        // A timer that goes away right after arming: its callback must not
        // run on freed memory.
        auto own = std::make_unique<OneShotTimer>();
        own->arm(0, count, &fired);
        armed.fetch_add(1);
        own.reset();
      }
    });
  for (auto& th : threads) th.join();
  // The timer thread still serves.
  shared.arm(1, &signal, &done);
  EXPECT_TRUE(done.wait(10000));
  // Each arming fires at most once, and nothing fires once every timer is
  // cancelled or gone: the count stands still.
  const int after = fired.load();
  EXPECT_LE(after, armed.load());
  platform::Event markerFired;  // declared first: the timer goes before it
  OneShotTimer marker;
  marker.arm(20, &signal, &markerFired);
  ASSERT_TRUE(markerFired.wait(10000));
  EXPECT_EQ(fired.load(), after);
}

TEST(TimerResolution, IsKeptWithinTheSupportedRange) {
  // The setter returns the value it really took: 0 and -5 are raised to 1, and 2000000000 is
  // lowered to 1000000.
  EXPECT_EQ(set_timer_resolution(1), 1);
  EXPECT_EQ(set_timer_resolution(0), 1);
  EXPECT_EQ(set_timer_resolution(-5), 1);
  EXPECT_EQ(set_timer_resolution(16), 16);
  EXPECT_EQ(set_timer_resolution(2000000000), 1000000);
}

// ---- timer-event registry on a manual clock --------------------------------

struct Recorder : ITimerEvent {
  ManualTimerService* clock = nullptr;
  std::vector<std::pair<uint64_t, void*>> calls;
  std::function<void()> also;
  void onTimer(void* parameter) override {
    calls.emplace_back(clock->now_ms(), parameter);
    // Lets a test call back into the registry from inside a tick.
    if (also) also();
  }
  std::vector<uint64_t> times() const {
    std::vector<uint64_t> t;
    for (const auto& c : calls) t.push_back(c.first);
    return t;
  }
};

// Reaches the registry lock, to make a tick find it busy.
struct TestRegistry : TimerRegistry {
  using TimerRegistry::lock_;
  using TimerRegistry::TimerRegistry;
};

class Registry : public ::testing::Test {
 protected:
  // The registry is built on this clock, so the clock is declared first and destroyed last.
  ManualTimerService clock;
  TestRegistry registry{clock};
  Recorder a, b;
  void SetUp() override { a.clock = b.clock = &clock; }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) clock.advance(registry.tick_ms());
  }
};

TEST_F(Registry, PeriodsOfTwoAndFourTicks) {
  int pa, pb;
  EXPECT_EQ(registry.tick_ms(), 500u);
  EXPECT_TRUE(registry.register_timer(2, &a, &pa));
  EXPECT_TRUE(registry.register_timer(4, &b, &pb));
  EXPECT_EQ(clock.pending(), 1u);  // one timer for the whole registry
  ticks(8);
  // At 500 ms a tick, a period of 2 fires every 1000 ms and a period of 4 every 2000 ms; eight
  // ticks end at 4000.
  EXPECT_EQ(a.times(), (std::vector<uint64_t>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(b.times(), (std::vector<uint64_t>{2000, 4000}));
  EXPECT_EQ(a.calls[0].second, &pa);
  EXPECT_EQ(b.calls[0].second, &pb);

  // Unregistering both cancels the timer; registering again re-arms it.
  EXPECT_TRUE(registry.unregister_timer(&a));
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_TRUE(registry.unregister_timer(&b));
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_FALSE(registry.unregister_timer(&b));
  // The clock moves on from 4000 to 9000 with nothing registered, which is why the single tick
  // after registering again is seen at 9500.
  ticks(10);
  EXPECT_EQ(a.calls.size(), 4u);
  EXPECT_TRUE(registry.register_timer(1, &a, nullptr));
  EXPECT_EQ(clock.pending(), 1u);
  ticks(1);
  EXPECT_EQ(a.calls.size(), 5u);
  EXPECT_EQ(a.calls.back().first, 9500u);
}

TEST_F(Registry, ResetRestartsTheCount) {
  registry.register_timer(4, &a, nullptr);
  ticks(3);
  // Three of four ticks have passed by 1500. The reset starts the count again, so the event fires
  // four ticks later, at 3500, and not at 2000.
  EXPECT_TRUE(registry.reset_timer(&a));
  EXPECT_FALSE(registry.reset_timer(&b));
  ticks(3);
  EXPECT_TRUE(a.calls.empty());
  ticks(1);
  EXPECT_EQ(a.times(), std::vector<uint64_t>{3500});
}

TEST_F(Registry, RegisteringAgainReplacesTheEntry) {
  registry.register_timer(4, &a, nullptr);
  ticks(3);
  // The new entry starts its own count at 1500 and fires two ticks later, at 2500; the old one
  // would have fired at 2000.
  registry.register_timer(2, &a, nullptr);
  ticks(2);
  EXPECT_EQ(a.times(), std::vector<uint64_t>{2500});
}

TEST_F(Registry, PeriodZeroFiresOnEveryTick) {
  // A period of 0 acts like a period of 1.
  registry.register_timer(0, &a, nullptr);
  ticks(3);
  EXPECT_EQ(a.times(), (std::vector<uint64_t>{500, 1000, 1500}));
}

TEST_F(Registry, ATickThatFindsTheLockBusyIsSkipped) {
  registry.register_timer(2, &a, nullptr);
  {
    ScopedLock held(registry.lock_);
    // The tick must come from a thread that does not hold the lock, and the join inside the block
    // keeps the lock held until that tick is over.
    std::thread ticker([&] { ticks(1); });  // the tick runs on the "timer thread"
    ticker.join();
    EXPECT_EQ(clock.pending(), 1u);  // armed again all the same
  }
  ticks(1);
  EXPECT_TRUE(a.calls.empty());  // the skipped tick was not counted
  ticks(1);
  // The tick at 500 was skipped, so those at 1000 and 1500 make up the period of 2.
  EXPECT_EQ(a.times(), std::vector<uint64_t>{1500});
}

TEST_F(Registry, CallbacksMayUnregisterEventsAndAnEmptyRegistryStopsTicking) {
  registry.register_timer(1, &a, nullptr);
  registry.register_timer(1, &b, nullptr);
  // Both events are due in the same tick and either may be called first. Whichever it is removes
  // both, so the other must not be called although it was due.
  a.also = [&] {
    registry.unregister_timer(&a);
    registry.unregister_timer(&b);
  };
  b.also = a.also;
  ticks(1);
  EXPECT_EQ(a.calls.size() + b.calls.size(), 1u);  // the first one removed both
  EXPECT_EQ(clock.pending(), 0u);  // no tick armed for an empty registry
}

TEST_F(Registry, ACallbackThatWaitsHoldsUpNoOtherCallerAndUnregisterWaitsForIt) {
  platform::Event entered, release;
  std::atomic<bool> returned{false};
  a.also = [&] {
    entered.set();
    release.wait(10000);
    returned = true;
  };
  registry.register_timer(1, &a, nullptr);
  registry.register_timer(4, &b, nullptr);
  std::thread ticker([&] { ticks(1); });  // the "timer thread"
  ASSERT_TRUE(entered.wait(10000));
  // The callback waits (on a socket, say): the registry stays usable.
  const auto began = Clock::now();
  EXPECT_TRUE(registry.reset_timer(&b));
  Recorder c;
  EXPECT_TRUE(registry.register_timer(2, &c, nullptr));
  EXPECT_TRUE(registry.unregister_timer(&c));
  EXPECT_LT(Clock::now() - began, milliseconds(1000));
  // Unregistering the running event returns only once its call has ended.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(100));  // lets unregister start waiting
    release.set();
  });
  EXPECT_TRUE(registry.unregister_timer(&a));
  EXPECT_TRUE(returned);
  releaser.join();
  ticker.join();
}

TEST(ProcessRegistry, TicksOnTheTimerThread) {
  struct Waiter : ITimerEvent {
    platform::Event called;
    void onTimer(void*) override { called.set(); }
  } w;
  auto begin = Clock::now();
  ASSERT_TRUE(register_timer(1, &w, nullptr));
  ASSERT_TRUE(w.called.wait(10000));
  EXPECT_GE(Clock::now() - begin, milliseconds(tick_ms()));
  // The waiter lives on the stack, so it has to leave the process-wide registry before the test
  // returns. The true result also shows that an event stays registered after it has fired.
  EXPECT_TRUE(unregister_timer(&w));
}

}  // namespace
