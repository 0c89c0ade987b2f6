/*
 * Keeps the open flag, line levels and address that devices share. The line setters refuse a
 * closed device, run a virtual hook, then store the value. Opening and closing here only change
 * the flag, so derived classes do the real work in their overrides.
 */
#include "dispatcher/devices/base_dev.h"

namespace devices {

BaseDev::BaseDev(const std::string& address, const std::string& traceName)
    : tools::Traceable(traceName), address_(address) {}

// Atomics cannot be copied, so each is loaded on its own; a copy taken while another thread writes
// may mix old and new values.
BaseDev::BaseDev(const BaseDev& other)
    : tools::Traceable(other),
      state_(other.state_.load()),
      dtr_(other.dtr_.load()),
      rts_(other.rts_.load()),
      dsr_(other.dsr_.load()),
      cts_(other.cts_.load()),
      lastError_(other.lastError_.load()),
      address_(other.address_) {}

BaseDev& BaseDev::operator=(const BaseDev& other) {
  if (this == &other) return *this;
  tools::Traceable::operator=(other);
  state_ = other.state_.load();
  dtr_ = other.dtr_.load();
  rts_ = other.rts_.load();
  dsr_ = other.dsr_.load();
  cts_ = other.cts_.load();
  lastError_ = other.lastError_.load();
  address_ = other.address_;
  return *this;
}

// Derived parts are already destroyed here, so only the base close can run.
BaseDev::~BaseDev() { BaseDev::CloseDevice(); }

int BaseDev::GetDSR() { return dsr_; }

DevResult BaseDev::SetDSR(int value) {
  if (IsClosed()) return DEV_NOT_OPEN;
  DevResult r = OnDSR(value);
  // Stored even when the hook reports an error, so GetDSR() then returns the requested level.
  dsr_ = value;
  return r;
}

int BaseDev::GetCTS() { return cts_; }

DevResult BaseDev::SetCTS(int value) {
  if (IsClosed()) return DEV_NOT_OPEN;
  DevResult r = OnCTS(value);
  cts_ = value;
  return r;
}

DevResult BaseDev::OpenDevice() {
  state_ = 1;
  traceDetail("---------------------OpenDevice() OPENED");
  return DEV_OK;
}

DevResult BaseDev::OpenDevice(const std::string& address) {
  // Closes before the address changes, so an overriding CloseDevice() still sees the old one.
  if (IsOpen()) CloseDevice();
  if (!address.empty()) address_ = address;
  return OpenDevice();
}

// The close result is ignored: opening is tried even after a failed close.
DevResult BaseDev::ReopenDevice() {
  CloseDevice();
  return OpenDevice();
}

DevResult BaseDev::CloseDevice() {
  state_ = 0;
  return DEV_OK;
}

DevResult BaseDev::ApplyDTR(int) { return DEV_OK; }
DevResult BaseDev::ApplyRTS(int) { return DEV_OK; }
DevResult BaseDev::OnDSR(int) { return DEV_OK; }
DevResult BaseDev::OnCTS(int) { return DEV_OK; }

DevResult BaseDev::SetDTR(int value) {
  if (IsClosed()) return DEV_NOT_OPEN;
  DevResult r = ApplyDTR(value);
  dtr_ = value;
  return r;
}

DevResult BaseDev::SetRTS(int value) {
  if (IsClosed()) return DEV_NOT_OPEN;
  DevResult r = ApplyRTS(value);
  rts_ = value;
  return r;
}

}  // namespace devices
