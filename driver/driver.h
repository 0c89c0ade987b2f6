#pragma once
// The virtual serial port driver, in process and independent of any transport.
// A transport (the tuvaro daemon, or a test) finds devices by name, hands
// requests to dispatch(), cancels them by id or by handle, and receives every
// request back exactly once through the completion callback. Completions are
// delivered after the driver lock has been released, on the thread that
// finished the request (a dispatching thread or a port's timeout thread); the
// callback may dispatch new requests but must not delete devices.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device.h"
#include "driver/iorequest.h"
#include "platform/ntstatus.h"

namespace platform {
class RegistryStore;
}

namespace tuvaro {

using DevicePtr = std::shared_ptr<Device>;
using CompletionFn = std::function<void(RequestPtr)>;

// Where a port's names appear outside the driver (the daemon's socket, back-door
// link and front-door link). Failures return the status the add-port request reports.
class DeviceLinks {
 public:
  virtual ~DeviceLinks() = default;
  virtual NTSTATUS create_port_links(const std::string& name) = 0;
  virtual void delete_port_links(const std::string& name) = 0;
};

// Registry keys the driver uses (below HKEY_LOCAL_MACHINE in the registry store).
inline constexpr const char* kEnumKey = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";
inline constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Tuvaro";
inline constexpr uint32_t kDefaultQueueSize = 80000;  // ports recreated at start
inline constexpr uint32_t kAddedPortQueueSize = 8000; // ports added by request

class Driver {
 public:
  struct Options {
    platform::RegistryStore* registry = nullptr;  // null: no registry values read or written
    std::string service_key = kServiceKey;
    DeviceLinks* links = nullptr;  // null: names live only in the driver
    // Length of one clock tick; the elapsed time every tick subtracts.
    uint32_t tick_ms = 1;
    // No timeout threads; time passes only through advance_clock().
    bool manual_clock = false;
  };

  Driver(Options options, CompletionFn on_complete);
  ~Driver();  // VspUnload
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Reads the queue sizes, creates the control device and recreates the ports
  // listed in the registry.
  NTSTATUS DriverEntry();
  NTSTATUS VspCreateDevice(std::string_view name, uint32_t tx_size, uint32_t rx_size);
  NTSTATUS VspDeleteDevice(const DevicePtr& device);
  void VspUnload();

  // Device by name, compared without regard to case (the control device too).
  DevicePtr find_device(std::string_view name) const;
  DevicePtr control_device() const;
  std::vector<std::string> port_names() const;
  uint32_t initial_tx_size() const { return initial_tx_size_; }
  uint32_t initial_rx_size() const { return initial_rx_size_; }

  // Runs the request's dispatch routine. Returns STATUS_PENDING when the
  // request stays in the driver, else its final status (it has then been
  // passed to the completion callback, or will be once the read file timing
  // has passed). Requests to a deleted device fail with STATUS_NO_SUCH_DEVICE.
  NTSTATUS dispatch(const DevicePtr& device, RequestPtr request);

  // Cancels the pending request with this id (its cancel routine runs); false
  // when no such request is pending on the device.
  bool cancel(const DevicePtr& device, uint64_t request_id);
  // Cancels every pending request that came through `file` (a closed handle).
  void cancel_file(const DevicePtr& device, uint64_t file);

  // The application read of a front door that is itself the application's
  // reader (the PTY bridge): takes up to `max` bytes from RxQ at once, with
  // the drain signalled as an application read signals it, but without the
  // read file timing, which paces an application's read calls — there the
  // kernel serves those. Returns the count; 0 for the control device or a
  // deleted port.
  uint32_t front_door_read(const DevicePtr& device, uint8_t* dst, uint32_t max);
  // The back door's data channel: the room left in RxQ, and a back-door
  // write that never pends, putting in as much as there is room for, with
  // the events such a write raises. Both give 0 for the control device or a
  // deleted port.
  uint32_t rx_room(const DevicePtr& device, uint32_t* size = nullptr) const;
  uint32_t back_door_put(const DevicePtr& device, const uint8_t* src, uint32_t length);

  // Manual clock: lets `ms` pass in steps of one tick, running every port's
  // tick at each step.
  void advance_clock(uint32_t ms);

  // True while the port has a countdown running (its timeout thread ticks).
  bool countdown_active(const DevicePtr& device) const;
  // Ticks the port's timeout thread has run.
  uint64_t tick_count(const DevicePtr& device) const;
  // True while the port's timeout thread sleeps without a timeout.
  bool timeout_thread_idle(const DevicePtr& device) const;

 private:
  class Locked;

  // Part of the request table handled with the lock released.
  NTSTATUS port_name_request(const DevicePtr& device, Request& r);
  DevicePtr find_port_locked(std::string_view name) const;
  void start_timeout_thread(const DevicePtr& device);
  void timeout_thread(Device* d);
  void deliver_deferred(std::unique_lock<std::mutex>& lock);

  // Dispatch routines (driver lock held).
  NTSTATUS VspOpen(Device& d, Request& r);
  NTSTATUS VspClose(Device& d, Request& r);
  NTSTATUS VspQueryInformationFile(Request& r);
  NTSTATUS VspSetInformationFile(Request& r);
  NTSTATUS VspComDispatch(Device& d, RequestPtr& r);
  NTSTATUS VspRead(Device& d, RequestPtr& r);
  NTSTATUS VspWrite(Device& d, RequestPtr& r);
  NTSTATUS VspTxIsr(Device& d, RequestPtr& r);
  NTSTATUS VspRxIsr(Device& d, RequestPtr& r);
  uint32_t rx_insert(Device& d, const uint8_t* src, uint32_t length);
  NTSTATUS SerialRequest(Device& d, RequestPtr& r);
  NTSTATUS BackDoorRequest(Device& d, RequestPtr& r, bool* handled);

  // Queue and event machinery (driver lock held).
  void complete(RequestPtr r, NTSTATUS status, uint32_t information);
  void complete_wait(PendingWaitRecord& rec, uint32_t result);
  void ProcessWaitChanges(Device& d, uint32_t bits);
  // The change bits that end the pending change wait, and taking the bits
  // accumulated for it.
  static uint32_t change_interest(const Device& d);
  static uint32_t take_changes(Device& d);
  void HandlePendingReads(PendingReadRecord& rec, ComQue& q);
  void HandlePendingEv(Device& d);
  void setup_pending_read(PendingReadRecord& rec, RequestPtr& r, uint32_t copied, uint32_t requested,
                          bool back_door);
  void finish_read(PendingReadRecord& rec, ComQue& q);
  void tick(Device& d, int32_t elapsed);
  bool armed(const Device& d) const;
  void wake_timeout_thread(Device& d);
  void cancel_all(Device& d, bool trace);
  bool AllocateTxRxQues(Device& d, uint32_t tx_size, uint32_t rx_size);

  Options options_;
  CompletionFn on_complete_;
  uint32_t initial_tx_size_ = kDefaultQueueSize;
  uint32_t initial_rx_size_ = kDefaultQueueSize;

  mutable std::mutex lock_;             // the driver lock: all device state
  std::vector<DevicePtr> devices_;      // control device first
  std::vector<RequestPtr> deferred_;    // completed, delivered once the lock is released
  std::mutex admin_mutex_;              // serialises device creation and deletion
};

}  // namespace tuvaro
