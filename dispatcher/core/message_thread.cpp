#include "dispatcher/core/message_thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

#include "platform/winerror.h"

mutex& thread_lock() {
  static mutex lock;
  return lock;
}

int create_thread(std::thread& handle, uint32_t& id, std::function<void()> body,
                  std::function<void(const ThreadMessage&)> discard) {
  // The queue exists before the thread does: nothing posted after this call
  // returns can be lost.
  auto queue = std::make_unique<platform::MessageQueue>();
  if (discard) queue->set_discard(std::move(discard));
  uint32_t queueId = queue->id();
  try {
    handle = std::thread([q = std::move(queue), body = std::move(body)]() mutable {
      platform::bind_current_queue(q.get());
      body();
      platform::bind_current_queue(nullptr);
      q.reset();  // unregisters it and hands left-over messages to the discard function
    });
  } catch (const std::system_error& e) {
    id = 0;
    return e.code().value() ? e.code().value() : static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
  id = queueId;
  // Wait for a post that is in progress.
  { ScopedLock guard(thread_lock()); }
  return 0;
}

int post(uint32_t threadId, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (threadId == 0) return ERROR_INVALID_DATA;
  ScopedLock guard(thread_lock());
  return platform::post_message(threadId, message, wparam, lparam);
}

int post_quit(uint32_t threadId) {
  if (threadId == 0) return ERROR_INVALID_DATA;
  ScopedLock guard(thread_lock());
  return platform::post_message_reserved(threadId, WM_QUIT, 0, 0);
}

int get_message(ThreadMessage& msg) {
  platform::MessageQueue* queue = platform::current_queue();
  if (!queue) return -1;
  queue->get(msg);
  return msg.message == WM_QUIT ? 0 : 1;
}

// ---- MessageThreadBase -----------------------------------------------------

MessageThreadBase::MessageThreadBase() = default;

MessageThreadBase::~MessageThreadBase() { shutdown(); }

void MessageThreadBase::shutdown() {
  if (!thread_.joinable()) return;
  stop_.set();
  if (queueId_) post_quit(queueId_);
  thread_.join();
}

void MessageThreadBase::joinIfEnded() {
  if (thread_.joinable() && exited_.is_set()) thread_.join();
}

int MessageThreadBase::waitRunning() {
  // A body that ends quickly may have reset `running` already: it ran.
  if (platform::wait_any({&running_, &exited_}, kStartTimeoutMs) < 0) return ERROR_TIMEOUT;
  return 0;
}

int MessageThreadBase::start(uint32_t hold, const std::string& name) {
  if (!name.empty()) setTraceName(name);
  joinIfEnded();
  // A held thread that was never resumed, or one that outlived its stop, is
  // still there: refuse like a running one rather than lose track of it.
  if (isRunning() || thread_.joinable()) {
    traceError("Thread %d is already running", static_cast<int>(threadId_.load()));
    return 1;
  }
  stop_.reset();
  release_.reset();
  exited_.reset();
  hold_ = hold;
  uint32_t id = 0;
  int r = create_thread(thread_, id, [this] { threadMain(); }, discard_);
  threadId_ = id;
  queueId_ = id;
  if (r != 0) return r;
  if (hold_) return 0;
  return waitRunning();
}

int MessageThreadBase::resume() {
  if (!hold_) return 0;
  if (!thread_.joinable()) return ERROR_INVALID_HANDLE;
  release_.set();
  return waitRunning();
}

int MessageThreadBase::stop(int timeoutMs) {
  int result = 0;
  if (isRunning()) {
    stop_.set();
    if (isRunning()) {
      result = post_quit(threadId_);
      // A thread that ended on the stop event has taken its queue with it
      // (it marks itself exited before that): it is stopped, not failed.
      if (result != 0 && exited_.is_set()) result = 0;
      if (result != 0) traceError("Unable to send WM_QUIT GLE= %i", result);
    }
    exited_.wait(timeoutMs);
  } else if (thread_.joinable()) {
    traceDetail("Thread is active but not running already");
    // A held thread that was never released ends on the stop event.
    stop_.set();
    exited_.wait(timeoutMs);
  }
  joinIfEnded();
  threadId_ = 0;
  return result;
}

void MessageThreadBase::threadMain() {
  {
    // Thread names are limited to 15 characters.
    std::string name = traceName().substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  bool run = true;
  if (hold_) {
    run = platform::wait_any({&release_, &stop_}, -1) == 0;
    release_.reset();
  }
  if (run && body_) {
    running_.set();
    traceDetail("Running.");
    body_();
    traceDetail("Stopping.");
    // `exited` first: whoever sees `running` reset may join at once.
    exited_.set();
    running_.reset();
    return;
  }
  exited_.set();
}
