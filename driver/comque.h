#pragma once
// A port's ring queue (TxQ or RxQ): size S, read index r, write index w.
// Empty when r == w; holds at most S - 1 bytes. Bytes move in blocks, which is
// the same as moving them one at a time with ComQueInsert / ComQueRemove.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tuvaro {

class ComQue {
 public:
  uint32_t size() const { return size_; }
  bool empty() const { return r_ == w_; }
  uint32_t held() const { return w_ >= r_ ? w_ - r_ : size_ - r_ + w_; }
  // ComQueSpaceAvailable: S - held - 1 (0 for a queue without memory).
  uint32_t space() const { return size_ == 0 ? 0 : size_ - held() - 1; }

  // ComQueInsert of one byte; false when full.
  bool insert(uint8_t b) { return put(&b, 1) == 1; }
  // ComQueRemove of one byte; false when empty.
  bool remove(uint8_t* b) { return get(b, 1) == 1; }
  void flush() { r_ = w_; }  // ComQueFlush

  // Appends up to n bytes; returns how many fitted.
  uint32_t put(const uint8_t* src, uint32_t n) {
    n = std::min(n, space());
    if (n == 0) return 0;
    uint32_t first = std::min(n, size_ - w_);
    std::memcpy(buf_.get() + w_, src, first);
    std::memcpy(buf_.get(), src + first, n - first);
    w_ = (w_ + n) % size_nz();
    return n;
  }
  // Removes up to n bytes into dst; returns how many.
  uint32_t get(uint8_t* dst, uint32_t n) {
    n = std::min(n, held());
    if (n == 0) return 0;
    uint32_t first = std::min(n, size_ - r_);
    std::memcpy(dst, buf_.get() + r_, first);
    std::memcpy(dst + first, buf_.get(), n - first);
    r_ = (r_ + n) % size_nz();
    return n;
  }

  // Enlarges the queue to `size` bytes (never shrinks). Queued bytes are kept.
  // False when the memory cannot be had; the queue is then unchanged.
  bool grow(uint32_t size) {
    if (size <= size_) return true;
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size]);
    if (!fresh) return false;
    uint32_t n = get(fresh.get(), held());
    buf_ = std::move(fresh);
    size_ = size;
    r_ = 0;
    w_ = n;
    return true;
  }

 private:
  uint32_t size_nz() const { return size_ ? size_ : 1; }

  std::unique_ptr<uint8_t[]> buf_;
  uint32_t size_ = 0;
  uint32_t r_ = 0;
  uint32_t w_ = 0;
};

}  // namespace tuvaro
