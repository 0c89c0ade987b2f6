/*
 * Drives real message threads through start, resume, post and stop, and checks them by return
 * codes, captured log lines and the messages a handler gathered. Worker supplies the handlers, and
 * a test that needs other than the default one binds it before start(). A thread started with 1 is
 * held: it already takes posts, but its handler waits for resume(). The gathered messages are
 * shared with the thread, so tests poll their number under a lock and read them freely once the
 * thread has ended.
 */
#include "dispatcher/core/message_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winerror.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::wait_until;

// An owner with a few handler shapes.
struct Worker {
  std::mutex lock;
  std::vector<ThreadMessage> received;
  // Manual reset, so one set() also lets later waits pass.
  platform::Event letGo;  // ends ignoreQuit
  // Members are destroyed in reverse order: the thread has to end while the lock, the vector and
  // the event its handler uses still exist.
  MessageThread<Worker> thread;  // last, so it goes first

  Worker() { thread.bind(this, &Worker::loop, "Worker"); }

  // Runs on the started thread until message_loop() takes a WM_QUIT; the quit itself is not passed
  // on, so it doesn't show up in count().
  int loop(MessageThread<Worker>&) {
    return message_loop([this](const ThreadMessage& m) {
      std::lock_guard<std::mutex> g(lock);
      received.push_back(m);
    });
  }
  // Neither reads its queue nor watches the stop event.
  int ignoreQuit(MessageThread<Worker>&) {
    // No time limit and no look at the stop event: a test that binds this has to set letGo, or the
    // thread stays.
    letGo.wait(-1);
    return 7;
  }
  int quick(MessageThread<Worker>&) { return 3; }
  // Reads its queue only once let go.
  int gated(MessageThread<Worker>& t) {
    letGo.wait(-1);
    return loop(t);
  }
  // Ends on the stop event alone, without reading its queue.
  int untilStopped(MessageThread<Worker>& t) {
    // Returns with the WM_QUIT of a stop possibly still unread, or not yet posted.
    t.stopEvent().wait(-1);
    return 0;
  }

  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return received.size();
  }
};

size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// Zero is also what threadId() gives after a stop, so a post to a stopped owner's current id ends
// here.
TEST(Post, ThreadIdZeroIsRefusedWith13) {
  EXPECT_EQ(post(0, WM_USER, 0, 0), 13);
}

TEST(Post, AThreadThatEndedNoLongerTakesPosts) {
  Worker w;
  ASSERT_EQ(w.thread.start(0), 0);
  // Saved before the stop, which sets threadId() to 0; posting to that would give 13 instead of
  // the error for an ended thread.
  uint32_t id = w.thread.threadId();
  ASSERT_EQ(w.thread.stop(5000), 0);
  EXPECT_EQ(post(id, WM_USER, 0, 0), static_cast<int>(ERROR_INVALID_THREAD_ID));
}

TEST(MessageThread, MessagesPostedBeforeResumeAreDeliveredAfterTheRelease) {
  testutil::LogCapture log(LOG_LEVEL_NOTIFY);
  Worker w;
  // The posts below succeed at once, so start() must not return before the held thread has its
  // queue. The name given here replaces the bound one in the log lines.
  ASSERT_EQ(w.thread.start(1, "Held"), 0);
  ASSERT_NE(w.thread.threadId(), 0u);
  EXPECT_EQ(post(w.thread.threadId(), WM_HID_DATA_MSG, 1, 42), 0);
  EXPECT_EQ(post(w.thread.threadId(), WM_VSP_EVENT, 2, 43), 0);
  EXPECT_FALSE(w.thread.isRunning());
  EXPECT_EQ(w.count(), 0u);  // the held thread has not run its handler
  EXPECT_FALSE(log.has_line("Held: Running."));

  ASSERT_EQ(w.thread.resume(), 0);
  EXPECT_TRUE(w.thread.isRunning());
  // resume() doesn't wait for the handler to work through the queue, hence the polling.
  ASSERT_TRUE(wait_until([&] { return w.count() == 2; }));
  {
    std::lock_guard<std::mutex> g(w.lock);
    EXPECT_EQ(w.received[0].message, WM_HID_DATA_MSG);
    EXPECT_EQ(w.received[0].lparam, 42);
    EXPECT_EQ(w.received[1].message, WM_VSP_EVENT);
  }
  EXPECT_EQ(w.thread.stop(5000), 0);
  // Taken after stop(), when the thread has already logged its last line.
  auto lines = log.messages();
  EXPECT_EQ(count_of(lines, "Held: Running."), 1u);
  EXPECT_EQ(count_of(lines, "Held: Stopping."), 1u);
}

TEST(MessageThread, StartingARunningThreadIsRefused) {
  testutil::LogCapture log;
  Worker w;
  ASSERT_EQ(w.thread.start(0), 0);
  EXPECT_TRUE(w.thread.isRunning());
  uint32_t id = w.thread.threadId();
  EXPECT_EQ(w.thread.start(0), 1);
  EXPECT_EQ(w.thread.threadId(), id);
  EXPECT_TRUE(log.has_line("Worker: Thread " + std::to_string(id) + " is already running")) << log.text();
  EXPECT_EQ(w.thread.stop(5000), 0);
}

TEST(MessageThread, StopEndsTheThreadAndASecondStopDoesNothing) {
  testutil::LogCapture log;
  Worker w;
  ASSERT_EQ(w.thread.start(0), 0);
  EXPECT_EQ(w.thread.stop(5000), 0);
  EXPECT_EQ(w.thread.threadId(), 0u);
  EXPECT_FALSE(w.thread.isRunning());
  EXPECT_TRUE(w.thread.stopEvent().is_set());
  // The second stop must add no line, so the log size is compared and not just the return code.
  size_t lines = log.messages().size();
  EXPECT_EQ(w.thread.stop(5000), 0);
  EXPECT_EQ(log.messages().size(), lines);
  // It can be started again.
  ASSERT_EQ(w.thread.start(0), 0);
  EXPECT_FALSE(w.thread.stopEvent().is_set());
  EXPECT_EQ(w.thread.stop(5000), 0);
}

// A thread that ends on the stop event may be gone before the quit message
// is posted: its queue has gone with it, and that is no failure to stop.
TEST(MessageThread, AThreadThatEndsOnTheStopEventIsStoppedWithoutAnError) {
  testutil::LogCapture log;
  Worker w;
  w.thread.bind(&w, &Worker::untilStopped);
  // Setting the stop event and posting the quit race with the thread's exit. Many cycles give both
  // orders a chance to occur, and neither may log an error.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(w.thread.start(0), 0);
    ASSERT_EQ(w.thread.stop(5000), 0) << "cycle " << i;
  }
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("Unable to send WM_QUIT"), std::string::npos) << line;
}

// The quit of a stop gets through a queue that is full, so the thread ends
// once it has worked through it instead of at the stop's time limit.
TEST(MessageThread, AFullQueueStillTakesTheQuit) {
  testutil::LogCapture log;
  Worker w;
  w.thread.bind(&w, &Worker::gated);
  ASSERT_EQ(w.thread.start(0), 0);
  const uint32_t id = w.thread.threadId();
  int err = 0;
  // The gated handler reads nothing yet, so the posts pile up until the queue refuses one.
  while ((err = post(id, WM_USER, 0, 0)) == 0) {}
  ASSERT_EQ(err, static_cast<int>(ERROR_NOT_ENOUGH_QUOTA));
  // An ordinary post has just been refused; the quit uses places kept back for it.
  ASSERT_EQ(post_quit(id), 0);
  w.letGo.set();
  ASSERT_TRUE(wait_until([&] { return !w.thread.isRunning(); }));
  // Exactly the ordinary posts: the refused one was not queued, and the quit ends the loop without
  // reaching the handler.
  EXPECT_EQ(w.count(), platform::MessageQueue::kLimit);
  EXPECT_EQ(w.thread.stop(5000), 0);
  EXPECT_FALSE(log.has_line("Unable to send WM_QUIT"));
}

TEST(MessageThread, StopOfAThreadThatIgnoresQuitReturnsAfterTheLimit) {
  Worker w;
  w.thread.bind(&w, &Worker::ignoreQuit);
  ASSERT_EQ(w.thread.start(0), 0);
  auto begin = Clock::now();
  EXPECT_EQ(w.thread.stop(100), 0);  // the WM_QUIT post itself succeeded
  auto took = Clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  // After a stop that ran out of time the id is already 0 while the thread lives on. isRunning()
  // has to tell the truth here, and start() must refuse, or two threads would share one owner.
  EXPECT_TRUE(w.thread.isRunning());  // still alive
  EXPECT_EQ(w.thread.threadId(), 0u);
  EXPECT_EQ(w.thread.start(0), 1);  // not lost track of

  w.letGo.set();
  ASSERT_TRUE(wait_until([&] { return !w.thread.isRunning(); }));
  // Bound again only after the old thread has left its handler.
  w.thread.bind(&w, &Worker::loop);
  EXPECT_EQ(w.thread.start(0), 0);  // the old thread is joined, a new one runs
  EXPECT_EQ(w.thread.stop(5000), 0);
}

TEST(MessageThread, StopOfAHeldThreadEndsItWithoutRunningTheHandler) {
  testutil::LogCapture log;
  Worker w;
  ASSERT_EQ(w.thread.start(1), 0);
  // Queued while held; the count of 0 below shows that the stop did not let it through to the
  // handler.
  ASSERT_EQ(post(w.thread.threadId(), WM_USER, 0, 0), 0);
  EXPECT_EQ(w.thread.stop(5000), 0);
  EXPECT_TRUE(log.has_line("Worker: Thread is active but not running already")) << log.text();
  EXPECT_FALSE(log.has_line("Worker: Running."));
  EXPECT_EQ(w.count(), 0u);
  EXPECT_EQ(w.thread.start(0), 0);  // the held thread was joined
  EXPECT_EQ(w.thread.stop(5000), 0);
}

TEST(MessageThread, AHandlerThatReturnsAtOnceStartsWithoutTimeout) {
  Worker w;
  w.thread.bind(&w, &Worker::quick);
  auto begin = Clock::now();
  EXPECT_EQ(w.thread.start(0), 0);
  // The handler may be over before start() looks at it, and that must count as started rather than
  // use up the time limit.
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(MessageThreadBase::kStartTimeoutMs));
  EXPECT_EQ(w.thread.resume(), 0);  // not held: nothing to do
  ASSERT_TRUE(wait_until([&] { return !w.thread.isRunning(); }));
  EXPECT_EQ(w.thread.stop(5000), 0);
}

TEST(MessageThread, ResumeWithoutAThreadFailsAtOnce) {
  Worker w;
  w.thread.stop(5000);
  ASSERT_EQ(w.thread.start(1), 0);
  ASSERT_EQ(w.thread.stop(5000), 0);
  EXPECT_EQ(w.thread.resume(), static_cast<int>(ERROR_INVALID_HANDLE));
}

TEST(MessageThread, MessagesLeftAtTheEndGoToTheDiscardHandler) {
  Worker w;
  std::vector<intptr_t> discarded;
  // The vector has no lock of its own, so it is read only after stop() has returned.
  w.thread.setDiscardHandler([&](const ThreadMessage& m) { discarded.push_back(m.lparam); });
  ASSERT_EQ(w.thread.start(1), 0);
  uint32_t id = w.thread.threadId();
  ASSERT_EQ(post(id, WM_HID_DATA_MSG, 0, 1), 0);
  // An ordinary post keeps its place in the queue: 1 is handled, the quit ends the loop, and 2 and
  // 3 are left over. Holding the thread until the four are queued makes this split certain.
  ASSERT_EQ(post(id, WM_QUIT, 0, 0), 0);
  ASSERT_EQ(post(id, WM_HID_DATA_MSG, 0, 2), 0);
  ASSERT_EQ(post(id, WM_HID_DATA_MSG, 0, 3), 0);
  ASSERT_EQ(w.thread.resume(), 0);
  ASSERT_TRUE(wait_until([&] { return !w.thread.isRunning(); }));
  EXPECT_EQ(w.thread.stop(5000), 0);
  EXPECT_EQ(w.count(), 1u);
  EXPECT_EQ(discarded, (std::vector<intptr_t>{2, 3}));
}

TEST(MessageLoop, WithoutAQueueItLogsAndEnds) {
  testutil::LogCapture log;
  int calls = 0;
  // The test's own thread has no message queue, so the loop fails before its first message.
  EXPECT_EQ(message_loop([&](const ThreadMessage&) { ++calls; }), -1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.has_line("GetMessage returns -1"));
}

TEST(MessageThread, PostsFromManyThreadsArriveInEachSendersOrder) {
  Worker w;
  ASSERT_EQ(w.thread.start(0), 0);
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      // The message number names the sender and lparam counts its posts from 0 to 499.
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(post(w.thread.threadId(), WM_USER + s, 0, i), 0);
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(wait_until([&] { return w.count() == kSenders * kEach; }));
  EXPECT_EQ(w.thread.stop(5000), 0);
  std::vector<intptr_t> next(kSenders, 0);
  for (const auto& m : w.received) {
    int s = static_cast<int>(m.message - WM_USER);
    // Senders may interleave freely; just the sequence within each one is checked.
    EXPECT_EQ(m.lparam, next[s]++);
  }
}

TEST(MessageThread, TheDestructorEndsAThreadLeftRunning) {
  auto w = std::make_unique<Worker>();
  ASSERT_EQ(w->thread.start(0), 0);
  // Copied out, as the owner is gone when the last post is made.
  const uint32_t id = w->thread.threadId();
  ASSERT_EQ(post(id, WM_USER, 0, 0), 0);
  w.reset();  // joins; a hang or a report from a sanitizer would show a fault
  EXPECT_EQ(post(id, WM_USER, 0, 0), static_cast<int>(ERROR_INVALID_THREAD_ID)) << "the thread has ended";
}

}  // namespace
