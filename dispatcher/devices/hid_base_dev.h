#pragma once
// The common base of the USB HID devices: opens a hidraw node, learns the
// device's identity and report sizes, and moves whole reports in and out with
// a time limit, a cancel event per direction and a side door (FakeRead)
// through which the console replay hands bytes to a waiting read. How the
// bytes of a report are laid out is each subclass's business.
//
// Waits are poll() on the node together with eventfds; nothing is pending in
// the kernel once a call has returned.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dispatcher/devices/base_dev.h"
#include "dispatcher/devices/hid_enum.h"

namespace devices {

class HidBaseDev : public BaseDev {
 public:
  HidBaseDev(const std::string& address, const std::string& traceName);
  // address = devicePath, traceName = IdText(), info = the record.
  explicit HidBaseDev(const HidDeviceInfo& info);
  // Copying a device whose handle is open throws std::runtime_error
  // "Unable to copy active handle"; a closed one copies the base fields and info.
  HidBaseDev(const HidBaseDev& other);
  HidBaseDev& operator=(const HidBaseDev& other);
  ~HidBaseDev() override;

  using BaseDev::OpenDevice;
  // Refreshes info and the trace name from the device, then opens it.
  DevResult OpenDevice() override;
  // Closes the handle and the events; a read or write still waiting on
  // another thread ends as cancelled.
  DevResult CloseDevice() override;
  DevResult Purge() override;
  DevResult CancelRead() override;
  DevResult CancelWrite() override;

  // Reads one input report (report ID first) of exactly `length` bytes into
  // `buffer`, which is zero-filled first; a shorter report leaves zeros at
  // its end. timeoutMs -1: no limit.
  DevResult ReadChunk(uint8_t* buffer, uint32_t length, int timeoutMs);
  // Writes one output report of `length` bytes, report ID first.
  DevResult WriteChunk(const uint8_t* buffer, uint32_t length, int timeoutMs);
  // Hands `length` bytes to the read waiting on another thread (or the next
  // one to wait) and blocks until it has taken them. Bytes beyond the room
  // left in that read are dropped. DEV_OK when taken; DEV_NOT_OPEN when the
  // device is closed or is closed meanwhile.
  DevResult FakeRead(const void* data, uint32_t length);

  const HidDeviceInfo& Info() const { return info; }
  // True while the handle is open.
  bool HasHandle() const;

 protected:
  HidDeviceInfo info;  // identity and capabilities, refreshed at every open

 private:
  struct Handle;  // the open node and its events, shared with running calls
  std::shared_ptr<Handle> current() const;

  mutable std::mutex handleLock_;  // guards handle_ (the pointer, not the calls)
  std::shared_ptr<Handle> handle_;
};

}  // namespace devices
