#pragma once
// The virtual side of a port: the abstract endpoint every port worker talks
// to. vsp_comm is a virtual COM port; a named-pipe endpoint derives from the
// same base (virtually, so it can mix in other bases).
#include <atomic>
#include <cstdint>
#include <string>

#include "dispatcher/core/port_trace.h"

class ser_device;

class vc_device {
 public:
  // Device states of the endpoint's life cycle.
  static constexpr int kNone = 0, kCreated = 1, kStarted = 3, kRunning = 4;
  // Application states.
  static constexpr int kAppOpen = 2, kAppClosed = 4;

  explicit vc_device(std::string portName) : name(std::move(portName)) {}
  virtual ~vc_device() = default;
  vc_device(const vc_device&) = delete;
  vc_device& operator=(const vc_device&) = delete;

  virtual int update_cts() = 0;
  virtual int update_dsr() = 0;
  virtual int create() = 0;
  virtual int start() = 0;
  virtual int resume() = 0;
  virtual int destroy() = 0;
  virtual int stop() = 0;
  // Device data for the application; 0, or -1 when out of memory. While the
  // application has the port open it waits for room instead of dropping.
  virtual int write(const void* data, uint32_t length, uint32_t& written) = 0;
  // Device data taken as far as the application side has room now, without
  // waiting; returns how many bytes it took (0: use write()).
  virtual uint32_t write_now(const void* /*data*/, uint32_t /*length*/) { return 0; }
  // The worker stops: a write() waiting for room gives up now.
  virtual void release_writers() {}
  // The worker wrote application bytes to the device: room for more.
  virtual void device_took() {}

  // Device bytes the application side did not take (its queue was full), and
  // application bytes a stopping worker no longer wrote to the device,
  // counted for the status reports.
  uint64_t dropped_bytes() const { return droppedBytes.load(std::memory_order_relaxed); }
  void count_dropped(uint64_t bytes) { droppedBytes.fetch_add(bytes, std::memory_order_relaxed); }

  std::atomic<int> deviceState{kNone};
  std::atomic<int> appState{kAppClosed};
  ser_device* worker = nullptr;  // set by the worker that binds this endpoint; not owned
  std::string name;              // the port name as configured
  // Line settings read by the worker at start; no endpoint of this system fills them.
  uint32_t baudRate = 0;
  uint8_t byteSize = 0;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  std::atomic<int> rts{0};  // as last reported by the application
  std::atomic<int> dtr{0};
  int ctsShown = 0;         // from cts_state: keep CTS when the device stops
  std::atomic<uint64_t> bytesToApp{0};  // device bytes this endpoint took
  PortTrace trace;                      // the operators' live view (kolvanectl trace)

 protected:
  // Device bytes the application side did not take: counted and traced.
  void add_dropped(uint64_t n) {
    droppedBytes.fetch_add(n, std::memory_order_relaxed);
    trace.dropped(n);
  }
  std::atomic<uint64_t> droppedBytes{0};
};
