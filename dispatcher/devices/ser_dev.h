#pragma once
// A real COM port (a tty) as a device: opened for exclusive use and put into
// raw mode with the speed and framing of its settings text, read through a
// buffer of its own, modem inputs DSR and CTS watched by a thread of its own,
// DTR and RTS driven. By default what arrives is framed for the translators
// (STX ... ETX, control characters escaped with DLE, the frame's end known by
// a pause after ETX); the mode word "none" delivers the bytes as received.
//
// Waits are poll() on the tty together with eventfds, so nothing is pending
// in the kernel once a call has returned. A tty without modem lines (a PTY,
// some USB bridges) takes DTR/RTS as no-ops and reads DSR/CTS as off; one
// that cannot wait for modem changes (or whose wait fails while its status
// can still be read) has its status polled every 50 ms. A port that vanishes
// (unplugged, hung up) fails the read that sees it once and its inputs drop
// to off; the tty is let go at once (so a USB adapter plugged back gets its
// name again), and later reads wait for a cancel, their time-out or the
// node's return: dev/ is watched for the name, and a node that is back is
// opened again with the port's settings and lines.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dispatcher/core/lock.h"
#include "dispatcher/core/timer.h"
#include "dispatcher/devices/base_dev.h"
#include "dispatcher/devices/ser_framing.h"
#include "platform/serial_port.h"

namespace devices {

class SerDev : public BaseDev {
 public:
  static constexpr uint32_t kReadBufferSize = 10240;
  static constexpr uint32_t kFramedReadMs = 200;  // a framed read's own wait
  static constexpr int kModemPollMs = 50;         // status poll where changes cannot be waited for
  static constexpr int kStopWaitMs = 2000;        // for the event thread to end
  static constexpr int kReturnRetryMs = 500;      // a node that is back but does not open yet
  // Event-mask bits of ProcessCommEvents.
  static constexpr int kEventCts = 0x0008;
  static constexpr int kEventDsr = 0x0010;
  // Bits of the modem-status word (lastModemStatus).
  static constexpr uint32_t kStatusCts = 0x10;
  static constexpr uint32_t kStatusDsr = 0x20;
  static constexpr uint32_t kStatusRing = 0x40;
  static constexpr uint32_t kStatusRlsd = 0x80;
  static constexpr const char* kDefaultSettings = "9600,N,8,1";

  SerDev(const std::string& address, const std::string& traceName);
  // A copy takes the base fields, the settings and the modem-line seam, and
  // starts closed with framing on and its state cleared. Copying from a port
  // that is open throws std::runtime_error "Unable to copy active handle".
  SerDev(const SerDev& other);
  // Takes the base fields and the settings; keeps this port's framing flags.
  SerDev& operator=(const SerDev& other);
  ~SerDev() override;

  using BaseDev::OpenDevice;
  DevResult OpenDevice() override;
  // Stores `settings`, then OpenDevice(address).
  virtual DevResult OpenDevice(const std::string& address, const std::string& settings);
  DevResult CloseDevice() override;
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override;
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
  DevResult Purge() override;
  DevResult CancelRead() override;
  DevResult CancelWrite() override;
  DevResult ApplyDTR(int value) override;
  DevResult ApplyRTS(int value) override;
  DevResult OnDSR(int value) override;
  DevResult OnCTS(int value) override;

  // "definition[;mode]": a non-empty definition replaces the line settings;
  // the mode "none" switches framing off for good.
  void SetSettings(const std::string& text);
  std::string GetLineSettings() const;
  bool IsRawMode() const { return rawMode_; }
  uint32_t GetLastModemStatus() const { return lastModemStatus_; }

  // The tty node of a port address: an absolute path as it is, a name (with
  // or without the "\\.\" device prefix) as dev/<name> under KOLVANE_ROOT -
  // /dev/<name> on a real system. The name's case is kept.
  static std::string PortPath(const std::string& address);

  // Where the modem-line ioctls go (the real ones by default). Set while
  // closed; copies take it along.
  void SetSerialIo(platform::SerialIo* io) { io_ = io; }

  bool HasHandle() const { return current() != nullptr; }
  // False while open on a tty that has no modem lines.
  bool HasModemLines() const;
  // True once the open port has vanished.
  bool IsGone() const;

  // The steps of the transfers, public for the device's tests.
  DevResult ReadChunk(int timeoutMs);
  DevResult BufferedRead(void* buffer, uint32_t& length, int timeoutMs);
  DevResult WriteBytes(const void* buffer, uint32_t& length, int timeoutMs);
  // Frames what has been received; returns the bytes ready for delivery.
  size_t Frame();

 private:
  struct Handle;  // the open tty, its events and buffer, shared with running calls
  std::shared_ptr<Handle> current() const;
  // Traces an open step's failure and leaves the device closed.
  DevResult Fail(const char* format, int err);
  DevResult CloseLocked();  // CloseDevice with openLock_ held
  // Opens and sets up the tty of this port's address into `h`; 0 or the
  // errno, with `step` naming the step that failed.
  int OpenTty(Handle& h, const char*& step, std::string& detail);
  // Makes `h` the port's handle and starts its event thread.
  DevResult Install(std::shared_ptr<Handle> h);
  void StopEventThread(Handle& h);
  // The reader's wait on a port that has gone: for a cancel, the close, the
  // time-out or the node's return (then opened again: DEV_TIMEOUT, so the
  // caller reads again from the new handle).
  DevResult AwaitReturn(Handle& h, int timeoutMs, std::chrono::steady_clock::time_point deadline);
  // True once `gone` is no longer the port's handle (opened again or closed).
  bool TryReopen(Handle& gone, bool& retry);
  void EventThread(std::shared_ptr<Handle> h);
  // 0, or the errno of the status read.
  int ProcessCommEvents(Handle& h, int mask);
  void ClearErrors(Handle& h);
  void NoModemLines(Handle& h);
  // The port has vanished: said once, and its inputs drop to off.
  void MarkGone(Handle& h, int err, const char* format);
  void InputsOff();
  DevResult SetModemLine(int bit, int value);
  static void OnFramePause(void* self);

  platform::SerialIo* io_ = &platform::system_serial_io();
  std::string lineSettings_ = kDefaultSettings;
  mutable std::mutex settingsLock_;  // guards lineSettings_
  std::atomic<bool> rawMode_{false};
  std::atomic<uint32_t> lastModemStatus_{0};  // written by the opening thread, then the event thread

  mutable std::mutex handleLock_;  // guards handle_ (the pointer, not the calls)
  std::shared_ptr<Handle> handle_;
  std::mutex openLock_;  // serialises open and close (the event thread's start and stop)
  std::thread eventThread_;

  mutex inputLock_;   // guards rawInput_ and the framer; taken before outputLock_
  mutex outputLock_;  // guards framedOutput_
  std::string rawInput_;
  std::string framedOutput_;
  Framer framer_;
  OneShotTimer frameTimer_;  // the pause after ETX; declared after the locks it takes
};

}  // namespace devices
