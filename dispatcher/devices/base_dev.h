#pragma once
// The device interface the port worker knows: open, read, write, modem lines,
// cancel and close. Concrete devices override the abstract transfers and the
// line hooks; Device<T> tells the port worker about input-line changes.
//
// A class that overrides one OpenDevice overload hides the other: add
// `using BaseDev::OpenDevice;` to keep both callable.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "dispatcher/core/traceable.h"

class ser_device;  // the port worker

namespace devices {

// Result of every device operation; results of several devices are ORed.
enum DevResult : uint32_t {
  DEV_OK = 0,
  DEV_ERROR = 1,
  DEV_TIMEOUT = 2,
  DEV_CANCELLED = 4,
  DEV_ABANDONED = 8,
  DEV_NOT_OPEN = 16,
};

inline DevResult operator|(DevResult a, DevResult b) {
  return static_cast<DevResult>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
inline DevResult& operator|=(DevResult& a, DevResult b) { return a = a | b; }

// Modem-line values: 0 is off, anything else on (a device may record a
// masked status bit such as 0x10). Test for non-zero, never for 1.
inline constexpr int LINE_OFF = 0;
inline constexpr int LINE_ON = 1;

class BaseDev : public tools::Traceable {
 public:
  BaseDev(const std::string& address, const std::string& traceName);
  // Copies take the trace name, address, line values, state and lastError;
  // replyText starts empty.
  BaseDev(const BaseDev& other);
  BaseDev& operator=(const BaseDev& other);
  // Each class closes its own resources first; the base marks the device closed.
  ~BaseDev() override;

  virtual int GetDSR();
  // DEV_NOT_OPEN when closed; else OnDSR(value) (still seeing the old value),
  // then the value is stored; returns what OnDSR returned.
  virtual DevResult SetDSR(int value);
  virtual int GetCTS();
  virtual DevResult SetCTS(int value);

  // Marks the device open; every device calls it as the last step of its open.
  virtual DevResult OpenDevice();
  // Closes an open device, takes `address` unless it is empty, then opens.
  virtual DevResult OpenDevice(const std::string& address);
  virtual DevResult ReopenDevice();
  // `length`: capacity of `buffer` on entry, bytes delivered on return.
  // timeoutMs -1 means no limit.
  virtual DevResult Read(void* buffer, uint32_t& length, int timeoutMs) = 0;
  // The most one Read is offered: what a device's reads return as a unit
  // (a report, a framed block); a stream device takes more at once.
  virtual uint32_t ReadCapacity() const { return 1024; }
  // Takes device bytes straight from the device's own receive thread, as
  // far as the port can without waiting; returns how many it took.
  using DirectSink = std::function<size_t(const uint8_t*, size_t)>;
  // A device with a receive thread of its own may hand small blocks to the
  // sink while its reader waits with nothing in hand (one thread hop less);
  // what the sink leaves is read as usual. Empty: no sink. Clearing it waits
  // for a hand-over under way.
  virtual void SetDirectSink(DirectSink) {}
  // `length`: bytes to send on entry, bytes taken on return.
  virtual DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) = 0;
  // Marks the device closed; every device calls it as the last step of its close.
  virtual DevResult CloseDevice();
  virtual DevResult Purge() = 0;
  virtual DevResult CancelRead() = 0;
  virtual DevResult CancelWrite() = 0;
  // Hooks: put DTR/RTS on the wire; react to DSR/CTS changes.
  virtual DevResult ApplyDTR(int value);
  virtual DevResult ApplyRTS(int value);
  virtual DevResult OnDSR(int value);
  virtual DevResult OnCTS(int value);
  // Device bytes the device itself let go before the port could take them
  // (a channel that fell behind on a shared connection); shown as dropped.
  virtual uint64_t DroppedBytes() const { return 0; }

  bool IsOpen() const { return state_ == 1; }
  bool IsClosed() const { return state_ == 0; }
  int GetDTR() const { return dtr_; }
  int GetRTS() const { return rts_; }
  // DEV_NOT_OPEN when closed; else ApplyDTR(value) (still seeing the old
  // value), then the value is stored; returns the hook's result.
  DevResult SetDTR(int value);
  DevResult SetRTS(int value);
  // From now on a line change that the device does not take within `ms`
  // gives up (the stop: a stalled device must not hold it). -1: no limit.
  void LimitLineWrites(int ms) { lineWriteMs_ = ms; }
  int LineWriteLimit() const { return lineWriteMs_; }

  std::string GetAddress() const { return address_; }
  void SetAddress(const std::string& address) { address_ = address; }
  std::string GetReplyText() const { return replyText_; }
  void SetReplyText(const std::string& text) { replyText_ = text; }
  uint32_t GetLastError() const { return lastError_; }
  // Returns `code`, so a failing path records and traces it in one go.
  uint32_t SetLastError(uint32_t code) {
    lastError_ = code;
    return code;
  }

 private:
  // Written by one thread and read by others without a lock.
  std::atomic<int> state_{0};           // 0 closed, 1 open
  std::atomic<int> dtr_{0};             // last DTR given to SetDTR
  std::atomic<int> rts_{0};             // last RTS given to SetRTS
  std::atomic<int> dsr_{0};             // last DSR recorded by SetDSR
  std::atomic<int> cts_{0};             // last CTS recorded by SetCTS
  std::atomic<int> lineWriteMs_{-1};    // see LimitLineWrites
  std::atomic<uint32_t> lastError_{0};  // last system error of a failing operation
  std::string address_;                 // HID path, COM name, LAN server or "composite"
  std::string replyText_;               // the device's own answer to a written command
};

// Binds a device to the port worker that owns it: DSR and CTS changes are
// reported to the owner (setDSR/setCTS) before the device's own hook runs.
// Owner is the port worker; tests put a recorder in its place.
template <class T, class Owner = ::ser_device>
class Device : public virtual T {
 public:
  Device(const std::string& address, const std::string& traceName, Owner* owner)
      : T(address, traceName), owner_(owner) {}
  ~Device() override = default;

  DevResult OnDSR(int value) override {
    if (owner_) owner_->setDSR(value);
    return T::OnDSR(value);
  }
  DevResult OnCTS(int value) override {
    if (owner_) owner_->setCTS(value);
    return T::OnCTS(value);
  }

  Owner* owner() const { return owner_; }

 private:
  Owner* owner_;  // the port worker told about modem-input changes
};

}  // namespace devices
