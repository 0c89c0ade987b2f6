#pragma once
// The dispatcher's lock: one re-entrant critical section, taken through the
// scoped guards below.
#include <mutex>

class mutex {
 public:
  mutex() = default;
  virtual ~mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  // True when the lock was taken without waiting.
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

class ScopedLock {
 public:
  explicit ScopedLock(mutex& m) : m_(m) { m_.lock(); }
  ~ScopedLock() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  mutex& m_;
};

class ScopedTryLock {
 public:
  explicit ScopedTryLock(mutex& m) : m_(m), locked_(m.try_lock()) {}
  ~ScopedTryLock() {
    if (locked_) m_.unlock();
  }
  ScopedTryLock(const ScopedTryLock&) = delete;
  ScopedTryLock& operator=(const ScopedTryLock&) = delete;

  bool locked() const { return locked_; }

 private:
  mutex& m_;
  bool locked_;
};
