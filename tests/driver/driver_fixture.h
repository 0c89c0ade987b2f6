/*
 * Runs a driver against a registry store and turns control codes and byte vectors into requests
 * whose outcome a test can look up by number. send numbers a request, notes it in sent_ and
 * dispatches it; the completion callback files the finished request in done_ under the same
 * number, where status, info, result32 and text find it. One mutex guards both tables. TearDown
 * destroys the driver first and then expects each sent number among the completed ones.
 */
#pragma once
// A driver on the manual clock with one port, and helpers that send requests
// and collect their completions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/registry.h"
#include "support/test_util.h"

namespace drvtest {

using namespace tuvaro;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Copies the bytes as they lie in memory, so integers come out in host order and padding is
// included.
template <typename T>
Bytes raw(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
inline Bytes u32(uint32_t v) { return raw(v); }

class DriverTest : public ::testing::Test {
 protected:
  static constexpr int32_t kTick = 15;  // ms, the usual clock tick

  void SetUp() override { start(); }

  // Also called again by tests that have reset drv_ and edited the store. The reset has to come
  // first: the driver gets store_ as a raw pointer, and the assignment below destroys the store it
  // points to.
  void start(bool with_port = true) {
    store_ = platform::RegistryStore::open_default();
    ASSERT_TRUE(store_);
    Driver::Options o;
    o.registry = store_.get();
    o.manual_clock = true;
    o.tick_ms = kTick;
    drv_ = std::make_unique<Driver>(o, [this](RequestPtr r) {
      std::lock_guard<std::mutex> l(m_);
      ASSERT_EQ(done_.count(r->id), 0u) << "request " << r->id << " completed twice";
      done_[r->id] = std::move(r);
    });
    ASSERT_EQ(drv_->DriverEntry(), STATUS_SUCCESS);
    ctl_ = drv_->control_device();
    if (with_port) {
      ASSERT_EQ(drv_->VspCreateDevice("COM5", 80000, 80000), STATUS_SUCCESS);
      port_ = drv_->find_device("COM5");
      ASSERT_TRUE(port_);
    }
  }

  // Every request handed to the driver comes back exactly once.
  void TearDown() override {
    // Destroying the driver must complete whatever still waits, or the check below fails. It
    // happens before m_ is taken, because those completions lock m_ themselves.
    drv_.reset();
    std::lock_guard<std::mutex> l(m_);
    for (uint64_t id : sent_) EXPECT_EQ(done_.count(id), 1u) << "request " << id << " never completed";
  }

  uint64_t send(const DevicePtr& dev, RequestPtr r) {
    uint64_t id = ++next_id_;
    r->id = id;
    {
      // Released before dispatch, which may complete the request on this very thread; the callback
      // would then lock the non-recursive m_ twice.
      std::lock_guard<std::mutex> l(m_);
      sent_.insert(id);
    }
    drv_->dispatch(dev, std::move(r));
    return id;
  }
  uint64_t ioctl(uint32_t code, const Bytes& in = {}, uint32_t out = 0, const DevicePtr& dev = nullptr) {
    return send(dev ? dev : port_, make_ioctl(code, in.data(), static_cast<uint32_t>(in.size()), out));
  }
  uint64_t read(uint32_t n, const DevicePtr& dev = nullptr) { return send(dev ? dev : port_, make_read(n)); }
  uint64_t write(const Bytes& b, const DevicePtr& dev = nullptr) {
    return send(dev ? dev : port_, make_write(b.data(), static_cast<uint32_t>(b.size())));
  }
  uint64_t bd_read(uint32_t n) { return ioctl(IOCTL_BACK_DOOR_READ, {}, n); }
  uint64_t bd_write(const Bytes& b) { return ioctl(IOCTL_BACK_DOOR_WRITE, b, 0); }
  uint64_t wait_changes(uint32_t word = 0) { return ioctl(IOCTL_BACK_DOOR_WAIT_CHANGES, u32(word), 4); }
  uint64_t open(const DevicePtr& dev = nullptr, uint64_t file = 0) {
    auto r = make_request(MajorFunction::Create, 0, file);
    return send(dev ? dev : port_, std::move(r));
  }
  uint64_t close(const DevicePtr& dev = nullptr) { return send(dev ? dev : port_, make_request(MajorFunction::Close)); }

  // The completed request, or null while it is pending.
  Request* done(uint64_t id) {
    // The pointer outlives the lock because entries are not erased, so it stays valid until the
    // fixture goes.
    std::lock_guard<std::mutex> l(m_);
    auto it = done_.find(id);
    return it == done_.end() ? nullptr : it->second.get();
  }
  bool pending(uint64_t id) { return done(id) == nullptr; }
  NTSTATUS status(uint64_t id) {
    Request* r = done(id);
    return r ? r->status : STATUS_PENDING;
  }
  uint32_t info(uint64_t id) {
    Request* r = done(id);
    return r ? r->information : 0xFFFFFFFFu;
  }
  uint32_t result32(uint64_t id) {
    Request* r = done(id);
    // A pending request or a reply under 4 bytes leaves this marker, which then fails the caller's
    // comparison.
    uint32_t v = 0xDEADBEEF;
    if (r && r->buffer.size() >= 4) std::memcpy(&v, r->buffer.data(), 4);
    return v;
  }
  // The information count, not the buffer size, ends the text: a read of 10 that got 4 bytes gives
  // 4 characters.
  std::string text(uint64_t id) {
    Request* r = done(id);
    return r ? std::string(r->buffer.begin(), r->buffer.begin() + r->information) : std::string();
  }
  // Synchronous request: must complete at once with `expect`.
  uint64_t now(uint32_t code, const Bytes& in = {}, uint32_t out = 0, NTSTATUS expect = STATUS_SUCCESS) {
    uint64_t id = ioctl(code, in, out);
    EXPECT_EQ(status(id), expect) << std::hex << "ioctl " << code;
    return id;
  }
  void set_timeouts(uint32_t interval, uint32_t mult, uint32_t constant, uint32_t wmult = 0, uint32_t wconst = 0) {
    now(IOCTL_SERIAL_SET_TIMEOUTS, raw(SERIAL_TIMEOUTS{interval, mult, constant, wmult, wconst}));
  }
  // Takes and clears the accumulated change mask (0 when none).
  uint32_t take_changes() {
    // A wait completes at once when changes have piled up. Otherwise it stays pending and must be
    // cancelled, or it would swallow the next change.
    uint64_t id = wait_changes(0);
    if (!pending(id)) return result32(id);
    wait_changes(VSP_EVENT_CANCEL);
    EXPECT_EQ(result32(id), VSP_EVENT_CANCEL);
    return 0;
  }
  void ticks(int n) { drv_->advance_clock(static_cast<uint32_t>(n * kTick)); }

  testutil::TempRoot root_;
  std::unique_ptr<platform::RegistryStore> store_;
  std::unique_ptr<Driver> drv_;
  DevicePtr ctl_, port_;
  std::mutex m_;
  std::map<uint64_t, RequestPtr> done_;
  std::set<uint64_t> sent_;
  uint64_t next_id_ = 0;
};

}  // namespace drvtest
