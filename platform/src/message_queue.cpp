#include "platform/message_queue.h"

#include <unordered_map>

#include "platform/winerror.h"

namespace platform {

namespace {

// Registry of live queues. post_message pushes while holding its lock, so a
// queue cannot be unregistered and destroyed in the middle of a post.
struct Registry {
  std::mutex lock;
  std::unordered_map<ThreadId, MessageQueue*> queues;
  ThreadId next = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local MessageQueue* t_current = nullptr;

}  // namespace

MessageQueue::MessageQueue() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Skip 0 and ids still in use after the counter wraps.
  while (r.next == 0 || r.queues.count(r.next)) ++r.next;
  id_ = r.next++;
  r.queues.emplace(id_, this);
}

MessageQueue::~MessageQueue() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.queues.erase(id_);
  }
  // No post can reach this queue any more.
  if (discard_)
    for (const ThreadMessage& m : messages_) discard_(m);
}

void MessageQueue::set_discard(std::function<void(const ThreadMessage&)> discard) {
  std::lock_guard<std::mutex> guard(lock_);
  discard_ = std::move(discard);
}

int MessageQueue::push(const ThreadMessage& msg, size_t limit) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (messages_.size() >= limit) return ERROR_NOT_ENOUGH_QUOTA;
    messages_.push_back(msg);
  }
  ready_.notify_one();
  return 0;
}

void MessageQueue::get(ThreadMessage& out) {
  std::unique_lock<std::mutex> guard(lock_);
  ready_.wait(guard, [this] { return !messages_.empty(); });
  out = messages_.front();
  messages_.pop_front();
}

bool MessageQueue::try_get(ThreadMessage& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (messages_.empty()) return false;
  out = messages_.front();
  messages_.pop_front();
  return true;
}

int MessageQueue::post(ThreadId id, const ThreadMessage& msg, size_t limit) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.queues.find(id);
  if (it == r.queues.end()) return ERROR_INVALID_THREAD_ID;
  return it->second->push(msg, limit);
}

int post_message(ThreadId id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return MessageQueue::post(id, ThreadMessage{message, wparam, lparam}, MessageQueue::kLimit);
}

int post_message_reserved(ThreadId id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return MessageQueue::post(id, ThreadMessage{message, wparam, lparam}, MessageQueue::kLimit + MessageQueue::kReserve);
}

void bind_current_queue(MessageQueue* queue) { t_current = queue; }

MessageQueue* current_queue() { return t_current; }

}  // namespace platform
