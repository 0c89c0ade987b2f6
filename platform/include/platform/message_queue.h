#pragma once
// Per-thread message queues addressed by a thread id. Any thread may post to
// a queue; only the thread that owns it takes messages out.
//
// A queue is made by whoever creates the thread, before the thread runs, so
// posts made right after the creation are kept; the new thread then binds it
// as its own. Ids are handed out from a process-wide counter and are never 0.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

using ThreadId = uint32_t;

struct ThreadMessage {
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

class MessageQueue {
 public:
  // Messages a queue holds at most; a post beyond it fails. kReserve more
  // places are kept for the posts that must get through a full queue (a
  // thread's quit).
  static constexpr size_t kLimit = 10000;
  static constexpr size_t kReserve = 16;

  // Registers a new queue under a fresh id.
  MessageQueue();
  // Unregisters it, then hands every message left over to the discard
  // function (when set), so that packages attached to them are not lost.
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  ThreadId id() const { return id_; }
  void set_discard(std::function<void(const ThreadMessage&)> discard);

  // Blocks until a message is there and removes it.
  void get(ThreadMessage& out);
  // Removes the next message when there is one.
  bool try_get(ThreadMessage& out);

 private:
  friend int post_message(ThreadId, uint32_t, uintptr_t, intptr_t);
  friend int post_message_reserved(ThreadId, uint32_t, uintptr_t, intptr_t);
  static int post(ThreadId id, const ThreadMessage& msg, size_t limit);
  int push(const ThreadMessage& msg, size_t limit);

  ThreadId id_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<ThreadMessage> messages_;
  std::function<void(const ThreadMessage&)> discard_;
};

// Appends a message to the queue of thread `id`. Returns 0,
// ERROR_INVALID_THREAD_ID when no queue has that id, or ERROR_NOT_ENOUGH_QUOTA
// when the queue is full. On failure the caller still owns what lparam points to.
int post_message(ThreadId id, uint32_t message, uintptr_t wparam, intptr_t lparam);
// As post_message, with the reserved places of a full queue open to it.
int post_message_reserved(ThreadId id, uint32_t message, uintptr_t wparam, intptr_t lparam);

// The calling thread's own queue (set by the thread body), or null.
void bind_current_queue(MessageQueue* queue);
MessageQueue* current_queue();

}  // namespace platform
