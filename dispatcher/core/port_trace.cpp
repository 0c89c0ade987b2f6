#include "dispatcher/core/port_trace.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

uint64_t trace_now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

TraceRing::TraceRing(size_t budget)
    : buf_(std::max(budget, kHeader + kMaxChunk + kHeader)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void TraceRing::put_locked(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t at = head_ % buf_.size();
  size_t first = std::min(n, buf_.size() - at);
  std::memcpy(&buf_[at], b, first);
  std::memcpy(&buf_[0], b + first, n - first);
  head_ += n;
}

void TraceRing::get_locked(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  size_t at = tail_ % buf_.size();
  size_t first = std::min(n, buf_.size() - at);
  std::memcpy(b, &buf_[at], first);
  std::memcpy(b + first, &buf_[0], n - first);
  tail_ += n;
}

bool TraceRing::push_locked(uint64_t us, TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count,
                            const void* data, size_t length) {
  // A Skipped record must fit before the record it precedes.
  const size_t need = kHeader + length + (skipped_ ? kHeader : 0);
  if (buf_.size() - used_locked() < need) {
    ++skipped_;
    ++skippedTotal_;
    return false;
  }
  auto put_header = [&](TraceKind k, TraceDir d, uint8_t l, uint64_t c, uint32_t n) {
    uint8_t h[kHeader];
    std::memcpy(h, &us, 8);
    h[8] = static_cast<uint8_t>(k);
    h[9] = static_cast<uint8_t>(d);
    h[10] = l;
    std::memcpy(h + 11, &c, 8);
    std::memcpy(h + 19, &n, 4);
    put_locked(h, sizeof h);
  };
  if (skipped_) {
    put_header(TraceKind::Skipped, TraceDir::ToApp, 0, skipped_, 0);
    skipped_ = 0;
  }
  put_header(kind, dir, lines, count, static_cast<uint32_t>(length));
  if (length) put_locked(data, length);
  return true;
}

bool TraceRing::push(TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count, const void* data, size_t length,
                     uint64_t at) {
  const uint64_t us = at ? at : trace_now_us();
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool wake = false, all = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    wake = used_locked() == 0;
    do {
      size_t n = std::min(length, kMaxChunk);
      all = push_locked(us, kind, dir, lines, count, bytes, n) && all;
      bytes += n;
      length -= n;
    } while (length > 0);
    wake = wake && used_locked() > 0;
  }
  // Only the first record after the reader emptied the ring wakes it.
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
  }
  return all;
}

std::vector<TraceRecord> TraceRing::take() {
  std::vector<TraceRecord> out;
  uint64_t sink;
  [[maybe_unused]] ssize_t r = ::read(wake_.get(), &sink, sizeof sink);
  std::lock_guard<std::mutex> guard(lock_);
  while (used_locked() >= kHeader) {
    uint8_t h[kHeader];
    get_locked(h, sizeof h);
    TraceRecord rec;
    uint32_t n;
    std::memcpy(&rec.us, h, 8);
    rec.kind = static_cast<TraceKind>(h[8]);
    rec.dir = static_cast<TraceDir>(h[9]);
    rec.lines = h[10];
    std::memcpy(&rec.count, h + 11, 8);
    std::memcpy(&n, h + 19, 4);
    rec.data.resize(n);
    if (n) get_locked(rec.data.data(), n);
    out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const TraceRecord& a, const TraceRecord& b) { return a.us < b.us; });
  // Records lost with nothing after them yet are reported now.
  if (skipped_) {
    TraceRecord rec;
    rec.us = trace_now_us();
    rec.kind = TraceKind::Skipped;
    rec.count = skipped_;
    skipped_ = 0;
    out.push_back(std::move(rec));
  }
  return out;
}

uint64_t TraceRing::skipped_total() const {
  std::lock_guard<std::mutex> guard(lock_);
  return skippedTotal_;
}

std::shared_ptr<TraceRing> TraceHub::subscribe() {
  std::lock_guard<std::mutex> guard(lock_);
  if (rings_.size() >= kMaxSubscribers) return nullptr;
  auto ring = std::make_shared<TraceRing>();
  if (ring->fd() < 0) return nullptr;  // no descriptor left for its wake-ups
  if (closed_) ring->push(TraceKind::Gone, TraceDir::ToApp, 0, 0, nullptr, 0);
  rings_.push_back(ring);
  active.store(static_cast<int>(rings_.size()), std::memory_order_relaxed);
  return ring;
}

void TraceHub::unsubscribe(const std::shared_ptr<TraceRing>& ring) {
  std::lock_guard<std::mutex> guard(lock_);
  rings_.erase(std::remove(rings_.begin(), rings_.end(), ring), rings_.end());
  active.store(static_cast<int>(rings_.size()), std::memory_order_relaxed);
}

void TraceHub::record(TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count, const void* data, size_t length,
                      uint64_t us) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& r : rings_) r->push(kind, dir, lines, count, data, length, us);
}

void TraceHub::close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  for (auto& r : rings_) r->push(TraceKind::Gone, TraceDir::ToApp, 0, 0, nullptr, 0);
}

bool TraceHub::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

namespace {

const char* dir_text(TraceDir d) { return d == TraceDir::ToDevice ? "app->device" : "device->app"; }

std::string stamp(uint64_t us, const TraceFormat& f) {
  char buf[64];
  if (f.sinceOpen && f.openUs != 0) {
    if (us >= f.openUs) {
      uint64_t d = us - f.openUs;
      std::snprintf(buf, sizeof buf, "+%" PRIu64 ".%06" PRIu64, d / 1000000u, d % 1000000u);
    } else {
      uint64_t d = f.openUs - us;
      std::snprintf(buf, sizeof buf, "-%" PRIu64 ".%06" PRIu64, d / 1000000u, d % 1000000u);
    }
    return buf;
  }
  int64_t secs = static_cast<int64_t>(us / 1000000u) + f.utcOffset;
  int64_t day = ((secs % 86400) + 86400) % 86400;
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06u", static_cast<int>(day / 3600), static_cast<int>(day / 60 % 60),
                static_cast<int>(day % 60), static_cast<unsigned>(us % 1000000u));
  return buf;
}

// Printable ASCII as is; the rest as C escapes, so a line stays one line.
std::string escaped(const std::string& data) {
  std::string out;
  char buf[8];
  for (unsigned char c : data) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  return out;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string format_trace_record(const TraceRecord& r, TraceFormat& f) {
  if (r.kind == TraceKind::Open) f.openUs = r.us;
  std::string out = stamp(r.us, f) + ' ';
  switch (r.kind) {
    case TraceKind::Data: {
      out += std::string(dir_text(r.dir)) + ' ' + std::to_string(r.data.size()) +
             (r.data.size() == 1 ? " byte \"" : " bytes \"") + escaped(r.data) + "\"\n";
      if (f.hex) {
        char buf[24];
        for (size_t at = 0; at < r.data.size(); at += 16) {
          std::snprintf(buf, sizeof buf, "%04zx ", at);
          std::string hex = std::string("    ") + buf, text;
          for (size_t i = at; i < at + 16; ++i) {
            if (i < r.data.size()) {
              unsigned char c = static_cast<unsigned char>(r.data[i]);
              std::snprintf(buf, sizeof buf, " %02x", c);
              hex += buf;
              text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            } else {
              hex += "   ";
            }
          }
          out += hex + "  |" + text + "|\n";
        }
      }
      return out;
    }
    case TraceKind::Lines:
      if (r.dir == TraceDir::ToDevice)
        out += "app->device lines RTS " + on_off(r.lines & kTraceRts) + " DTR " + on_off(r.lines & kTraceDtr);
      else
        out += "device->app lines CTS " + on_off(r.lines & kTraceCts) + " DSR " + on_off(r.lines & kTraceDsr);
      return out + '\n';
    case TraceKind::Open: return out + "open: the application opened the port\n";
    case TraceKind::Close: return out + "close: the application closed the port\n";
    case TraceKind::Dropped:
      return out + "dropped " + std::to_string(r.count) + " device bytes: the application side did not take them\n";
    case TraceKind::Held:
      return out + "held " + std::to_string(r.count) + " device bytes discarded: the port's DTR or RTS is off\n";
    case TraceKind::Skipped:
      return out + "-- " + std::to_string(r.count) + (r.count == 1 ? " record" : " records") +
             " skipped (this trace client read too slowly)\n";
    case TraceKind::Gone: return out + "-- the port was removed\n";
  }
  return out + "?\n";
}
