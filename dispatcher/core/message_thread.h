#pragma once
// Message threads: worker threads with their own message queue, started held
// or running, resumed once their peers exist, and stopped with a time limit.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "dispatcher/config/log.h"
#include "dispatcher/core/lock.h"
#include "dispatcher/core/thread_messages.h"
#include "dispatcher/core/traceable.h"
#include "platform/event.h"

// The process-wide thread lock: posts are serialised against thread creation.
mutex& thread_lock();

// Creates a thread running `body` together with its message queue, so posts
// to `id` made as soon as this returns are kept. Stores the handle and id and
// returns 0, or clears both and returns the error code. `discard` (optional)
// receives the messages still queued when the thread ends.
int create_thread(std::thread& handle, uint32_t& id, std::function<void()> body,
                  std::function<void(const ThreadMessage&)> discard = nullptr);

// Posts a message to the queue of thread `threadId`: 0 on success; 13 for
// thread id 0; otherwise the error code, and `lparam` stays the caller's.
int post(uint32_t threadId, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Posts WM_QUIT, which gets through a full queue too.
int post_quit(uint32_t threadId);

// Takes the next message of the calling thread's own queue, waiting for one:
// 1 for a message, 0 for WM_QUIT, -1 when the thread has no queue.
int get_message(ThreadMessage& msg);

// The loop of a handler: calls `onMessage(msg)` for every message until
// WM_QUIT (returns 0); a queue error logs "GetMessage returns -1" and
// returns -1.
template <class F>
int message_loop(F&& onMessage) {
  ThreadMessage msg;
  for (;;) {
    int r = get_message(msg);
    if (r == 0) return 0;
    if (r < 0) {
      log_write(LOG_LEVEL_ERROR, "GetMessage returns -1");
      return -1;
    }
    onMessage(msg);
  }
}

// The part of MessageThread<T> that does not depend on T.
class MessageThreadBase : public tools::Traceable {
 public:
  // How long start and resume wait for the body to run.
  static constexpr int kStartTimeoutMs = 5000;

  MessageThreadBase();
  ~MessageThreadBase() override;
  MessageThreadBase(const MessageThreadBase&) = delete;
  MessageThreadBase& operator=(const MessageThreadBase&) = delete;

  // 0, 1 when the thread is running already, or an error code.
  int start(uint32_t hold, const std::string& name = std::string());
  int resume();
  // Returns the error code of the WM_QUIT post (0 when it succeeded or was
  // not needed). A thread that does not end within timeoutMs (-1: no limit)
  // is left running; the result does not show it.
  int stop(int timeoutMs);

  bool isRunning() const { return running_.is_set(); }
  uint32_t threadId() const { return threadId_; }
  platform::Event& stopEvent() { return stop_; }

  // Receives the messages still queued when the thread ends (set before start).
  void setDiscardHandler(std::function<void(const ThreadMessage&)> discard) { discard_ = std::move(discard); }

 protected:
  void setBody(std::function<int()> body) { body_ = std::move(body); }
  // Owners stop their threads first. A thread still alive when the object
  // goes is asked to stop (stop event and WM_QUIT) and joined, so it never
  // outlives it. Called by the most derived destructor, before the object's
  // dynamic type changes under the running thread.
  void shutdown();

 private:
  void threadMain();
  // Waits for the body to run (or to have run already); 0 or ERROR_TIMEOUT.
  int waitRunning();
  void joinIfEnded();

  uint32_t hold_ = 0;             // 1: started held, waits for resume
  std::function<int()> body_;     // the owner's handler, bound to the owner
  std::thread thread_;            // the running thread
  platform::Event running_;       // signalled while the body runs
  platform::Event stop_;          // signalled by stop
  platform::Event release_;       // signalled by resume
  platform::Event exited_;        // signalled when the thread is about to end
  std::atomic<uint32_t> threadId_{0};  // queue id; 0 when no thread exists
  uint32_t queueId_ = 0;          // id of the latest thread, kept past stop for the destructor
  std::function<void(const ThreadMessage&)> discard_;
};

template <class T>
class MessageThread final : public MessageThreadBase {
 public:
  using Handler = int (T::*)(MessageThread<T>& thread);

  MessageThread() = default;
  ~MessageThread() override { shutdown(); }

  // Stores the owner and its handler; a non-empty name becomes the trace name.
  void bind(T* owner, Handler handler, const std::string& name = std::string()) {
    owner_ = owner;
    handler_ = handler;
    if (!name.empty()) setTraceName(name);
    setBody([this] { return (owner_->*handler_)(*this); });
  }

 private:
  Handler handler_ = nullptr;  // the thread's body
  T* owner_ = nullptr;         // whose handler runs
};
