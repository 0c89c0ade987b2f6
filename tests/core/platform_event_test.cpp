/*
 * Checks the two primitives that message threads are built on: events that one thread sets and
 * another waits for, and queues that are posted to by id. The tests mostly run on one thread,
 * using a wait of 0 to look without blocking and -1 to wait without limit. A queue registers its
 * id for as long as it lives, so inner scopes are used to end it at a chosen point.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/winerror.h"

namespace {

using platform::Event;
using Clock = std::chrono::steady_clock;

TEST(Event, ManualResetStaysSignalledUntilReset) {
  // The first argument selects manual reset, the second the initial state.
  Event e(true, false);
  ASSERT_TRUE(e.valid());
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0));
  e.set();
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(-1));
  EXPECT_TRUE(e.is_set());
  e.reset();
  EXPECT_FALSE(e.wait(0));
  Event initially(true, true);
  EXPECT_TRUE(initially.is_set());
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  Event e(false, false);
  e.set();
  e.set();  // two signals before a wait count once
  // Looking with is_set() doesn't consume the signal; the wait after it still succeeds.
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, WaitEndsAfterItsTimeout) {
  Event e;
  auto begin = Clock::now();
  EXPECT_FALSE(e.wait(30));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(30));
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
  Event e(false);
  // The set may come before or after the wait begins; the signal is kept until a wait takes it, so
  // both orders pass.
  std::thread setter([&] { e.set(); });
  EXPECT_TRUE(e.wait(10000));
  setter.join();
}

TEST(Event, FdIsReadableWhileSignalled) {
  Event e;
  struct pollfd p = {e.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  e.set();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(Event, WaitAnyReportsTheSignalledOne) {
  Event a, b(false);
  // The result is the position in the list, or -1 when the time runs out.
  EXPECT_EQ(platform::wait_any({&a, &b}, 0), -1);
  b.set();
  EXPECT_EQ(platform::wait_any({&a, &b}, 1000), 1);
  EXPECT_EQ(platform::wait_any({&a, &b}, 0), -1);  // b was auto-reset
  a.set();
  EXPECT_EQ(platform::wait_any({&a, &b}, -1), 0);
  EXPECT_EQ(platform::wait_any({&a, &b}, -1), 0);  // a stays signalled
}

TEST(MessageQueue, PostsReachTheQueueInOrder) {
  platform::MessageQueue q;
  EXPECT_NE(q.id(), 0u);
  EXPECT_EQ(platform::post_message(q.id(), 0x401, 1, 10), 0);
  EXPECT_EQ(platform::post_message(q.id(), 0x402, 2, 20), 0);
  platform::ThreadMessage m;
  q.get(m);
  EXPECT_EQ(m.message, 0x401u);
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_EQ(m.lparam, 10);
  ASSERT_TRUE(q.try_get(m));
  EXPECT_EQ(m.message, 0x402u);
  // Empty now: try_get() reports that instead of waiting.
  EXPECT_FALSE(q.try_get(m));
}

TEST(MessageQueue, UnknownIdAndFullQueueFail) {
  platform::ThreadId gone;
  {
    platform::MessageQueue q;
    gone = q.id();
    for (size_t i = 0; i < platform::MessageQueue::kLimit; ++i)
      ASSERT_EQ(platform::post_message(q.id(), 0x400, 0, 0), 0);
    // Ordinary posts stop at kLimit although kReserve further places are still free.
    EXPECT_EQ(platform::post_message(q.id(), 0x400, 0, 0), static_cast<int>(ERROR_NOT_ENOUGH_QUOTA));
    // The reserved places take the posts that must get through, and no more.
    for (size_t i = 0; i < platform::MessageQueue::kReserve; ++i)
      ASSERT_EQ(platform::post_message_reserved(q.id(), 0x12, 0, 0), 0);
    EXPECT_EQ(platform::post_message_reserved(q.id(), 0x12, 0, 0), static_cast<int>(ERROR_NOT_ENOUGH_QUOTA));
    // Using up the reserve opens no room for ordinary posts.
    EXPECT_EQ(platform::post_message(q.id(), 0x400, 0, 0), static_cast<int>(ERROR_NOT_ENOUGH_QUOTA));
  }
  EXPECT_EQ(platform::post_message(gone, 0x400, 0, 0), static_cast<int>(ERROR_INVALID_THREAD_ID));
}

TEST(MessageQueue, LeftOversGoToTheDiscardFunction) {
  // Declared outside the queue's scope, because the discard function writes to them while the
  // queue is being destroyed.
  int discarded = 0;
  intptr_t sum = 0;
  {
    platform::MessageQueue q;
    q.set_discard([&](const platform::ThreadMessage& m) {
      ++discarded;
      sum += m.lparam;
    });
    platform::post_message(q.id(), 0x400, 0, 5);
    platform::post_message(q.id(), 0x400, 0, 7);
  }
  EXPECT_EQ(discarded, 2);
  // 5 + 7: each message was handed over once, with its content intact.
  EXPECT_EQ(sum, 12);
}

}  // namespace
