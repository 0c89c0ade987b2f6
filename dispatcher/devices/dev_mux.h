#pragma once
// A group of COM ports shown as one device: what arrives on any member is
// delivered, writes go to one chosen member, DTR and RTS are driven on all of
// them, and DSR/CTS are on while any member has them on. Members are copies
// of configured, closed ports that report their input changes to the group.
//
// A member that has vanished (unplugged) is left out of DTR/RTS, so the lines
// of the members still there keep being driven; its inputs drop to off, and
// its reads just wait, so the others go on being read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/devices/base_dev.h"

namespace devices {

// A port of type T that tells its group about its DSR and CTS changes.
template <class T, class Group>
class FeedbackableDevice : public T {
 public:
  using Callback = DevResult (*)(Group* owner, FeedbackableDevice* member, int value);

  // A copy of `port` (closed) plus the group and its two callbacks.
  FeedbackableDevice(const T& port, Group* owner, Callback onDsr, Callback onCts)
      : T(port), owner_(owner), onDsr_(onDsr), onCts_(onCts) {}
  ~FeedbackableDevice() override { T::CloseDevice(); }

  DevResult OnDSR(int value) override {
    T::OnDSR(value);
    return onDsr_ ? onDsr_(owner_, this, value) : DEV_OK;
  }
  DevResult OnCTS(int value) override {
    T::OnCTS(value);
    return onCts_ ? onCts_(owner_, this, value) : DEV_OK;
  }

  Group* owner() const { return owner_; }

 private:
  Group* owner_;
  Callback onDsr_;
  Callback onCts_;
};

template <class T>
class DevMux : public BaseDev {
 public:
  using Member = FeedbackableDevice<T, DevMux<T>>;
  static constexpr int kSliceMs = 50;  // each member's turn in Read

  DevMux(const std::string& address = "composite", const std::string& traceName = "composite")
      : BaseDev(address, traceName) {}
  ~DevMux() override { DevMux::CloseDevice(); }
  DevMux(const DevMux&) = delete;
  DevMux& operator=(const DevMux&) = delete;

  // Adds a copy of the closed `port`. The first member added starts the
  // reads; the writes go to the last marked member, or the first member
  // when none is marked. Members are added before the group is opened.
  void AddChild(const T& port, bool isWriteTarget) {
    children_.push_back(std::make_unique<Member>(port, this, &DevMux::onChildDSR, &DevMux::onChildCTS));
    if (readIndex_ == -1) readIndex_ = 0;
    if (isWriteTarget || writeIndex_ == -1) writeIndex_ = static_cast<int>(children_.size()) - 1;
  }

  size_t ChildCount() const { return children_.size(); }
  Member& Child(size_t i) { return *children_[i]; }
  int ReadIndex() const { return readIndex_; }
  int WriteIndex() const { return writeIndex_; }

  using BaseDev::OpenDevice;
  // Opens every member; one that fails closes the whole group again.
  DevResult OpenDevice() override {
    if (IsOpen()) CloseDevice();
    setTraceName(GetAddress());
    BaseDev::OpenDevice();
    DevResult result = DEV_OK;
    for (auto& c : children_) result |= c->OpenDevice();
    BaseDev::OpenDevice();
    if (result != DEV_OK) CloseDevice();
    return result;
  }

  DevResult CloseDevice() override {
    if (IsClosed()) return DEV_OK;
    DevResult result = DEV_OK;
    for (auto& c : children_) result |= c->CloseDevice();
    BaseDev::CloseDevice();
    return result;
  }

  DevResult Purge() override { return ForAll(&T::Purge); }
  DevResult CancelRead() override { return ForAll(&T::CancelRead); }
  DevResult CancelWrite() override { return ForAll(&T::CancelWrite); }

  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override {
    if (IsClosed() || readIndex_ == -1 || children_.empty()) {
      length = 0;
      return DEV_ERROR;
    }
    const size_t target = writeIndex_ < 0 ? 0 : static_cast<size_t>(writeIndex_);
    return children_[target]->Write(buffer, length, timeoutMs);
  }

  // Asks the members in turn, each for one slice, until one delivers bytes.
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override {
    const uint32_t capacity = length;
    length = 0;
    if (IsClosed() || readIndex_ == -1) return DEV_ERROR;
    auto* out = static_cast<uint8_t*>(buffer);
    DevResult last = DEV_OK;
    for (;;) {
      if (readIndex_ >= static_cast<int>(children_.size())) readIndex_ = 0;
      while (readIndex_ < static_cast<int>(children_.size())) {
        uint32_t got = capacity - length;
        last = children_[readIndex_]->Read(out + length, got, kSliceMs);
        if (last == DEV_OK) {
          length += got;
          break;  // the same member is asked first next time
        }
        if (last != DEV_TIMEOUT) return last;
        if (timeoutMs != -1) {
          timeoutMs -= kSliceMs;
          if (timeoutMs <= 0) return DEV_TIMEOUT;
        }
        ++readIndex_;
      }
      if (length > 0 || timeoutMs == 0) return last;
    }
  }

  // Group lines: every present member drives them; the results are ORed.
  DevResult ApplyDTR(int value) override { return ForPresent(&BaseDev::SetDTR, value); }
  DevResult ApplyRTS(int value) override { return ForPresent(&BaseDev::SetRTS, value); }

  // A member's input changed: the group's line is the OR over its members,
  // with the reporting member's new value.
  static DevResult onChildDSR(DevMux* group, Member* member, int value) {
    return group->SetDSR(group->OrOver(member, value, &BaseDev::GetDSR));
  }
  static DevResult onChildCTS(DevMux* group, Member* member, int value) {
    return group->SetCTS(group->OrOver(member, value, &BaseDev::GetCTS));
  }

 private:
  DevResult ForAll(DevResult (T::*op)()) {
    if (IsClosed()) return DEV_ERROR;
    DevResult result = DEV_OK;
    for (auto& c : children_) result |= ((*c).*op)();
    return result;
  }

  DevResult ForPresent(DevResult (BaseDev::*set)(int), int value) {
    DevResult result = DEV_OK;
    bool any = false;
    for (auto& c : children_) {
      if (c->IsGone()) {
        // It fails, but keeps the value for its return.
        ((*c).*set)(value);
        continue;
      }
      any = true;
      result |= ((*c).*set)(value);
    }
    return any || children_.empty() ? result : DEV_ERROR;
  }

  int OrOver(Member* reporting, int value, int (BaseDev::*get)()) {
    int on = value;
    for (auto& c : children_)
      if (c.get() != reporting) on |= ((*c).*get)();
    return on;
  }

  int readIndex_ = -1;   // the member Read asks next; reader thread only
  int writeIndex_ = -1;  // the member that takes the writes
  std::vector<std::unique_ptr<Member>> children_;  // fixed once the group is opened
};

}  // namespace devices
