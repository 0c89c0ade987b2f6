#pragma once
// Text and output for signal handlers: no heap, no locks, no stdio, only
// calls that are async-signal-safe.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {

// A line built in a fixed buffer; what does not fit is cut.
template <size_t N>
class SignalSafeText {
 public:
  SignalSafeText() { buf_[0] = '\0'; }

  SignalSafeText& str(const char* s) {
    while (s && *s) put(*s++);
    return *this;
  }
  // Upper-case hexadecimal with at least `digits` digits.
  SignalSafeText& hex(uint64_t v, int digits = 1) {
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v && n < 16);
    for (int i = n; i < digits; ++i) put('0');
    while (n) put(tmp[--n]);
    return *this;
  }
  // Decimal with at least `digits` digits (zero-padded).
  SignalSafeText& dec(int64_t v, int digits = 1) {
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (v < 0) put('-');
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 20);
    for (int i = n; i < digits; ++i) put('0');
    while (n) put(tmp[--n]);
    return *this;
  }
  SignalSafeText& ch(char c) {
    put(c);
    return *this;
  }
  void clear() {
    len_ = 0;
    buf_[0] = '\0';
  }

  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  void put(char c) {
    if (len_ + 1 < N) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
  }
  char buf_[N];
  size_t len_ = 0;
};

// Writes all of `data` (retrying after EINTR and short writes); false with
// errno set when the descriptor refuses.
inline bool write_all_signal_safe(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Calendar date and time of `seconds` since the epoch (already shifted to the
// wanted time zone), by arithmetic only.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
inline CivilTime civil_time(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to civil date in the proleptic Gregorian calendar (eras of 400 years).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rest / 3600),
                   static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
}

}  // namespace platform
