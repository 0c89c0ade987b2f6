#pragma once
// A virtual COM port endpoint made by the driver daemon and reached through
// libdravik. Three threads of its own: the event thread waits for what the
// application does (data, lines, settings, purges, open/close), the
// processing thread applies those events to the port worker, and the
// repeating thread refreshes CTS and DSR every 700 ms. Device data reaches
// the application through write(), optionally coalesced by a timer.
#include <dravik/vspapi.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dispatcher/core/lock.h"
#include "dispatcher/core/message_thread.h"
#include "dispatcher/core/timer.h"
#include "dispatcher/core/vc_device.h"
#include "dispatcher/core/vsp_link.h"
#include "platform/unique_fd.h"

// One change reported by the driver, handed from the event thread to the
// processing thread; the processing thread frees it.
struct VspEvent {
  explicit VspEvent(uint32_t t) : type(t) {}
  ~VspEvent() { delete[] data; }
  VspEvent(const VspEvent&) = delete;
  VspEvent& operator=(const VspEvent&) = delete;

  uint32_t type;
  uint32_t lines = 0;
  uint32_t openCount = 0;
  DCB settings{};
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The CTS and DSR levels shown to the application (pure rules).
struct VspLineInputs {
  int ctsMode;     // 0 none, 1 "ON", 2 "device"
  int dsrMode;     // 0 none, 1 "ON", 2 "cts", 3 "device"
  bool running;    // the worker runs
  int cts;         // the worker's cts
  int dsr;         // the worker's dsr
  int rawMode;
  int ctsShown = 0;  // cts_state: CTS on while no device runs the port
};
int vsp_cts_value(const VspLineInputs& in);
int vsp_dsr_value(const VspLineInputs& in);

class vsp_comm : public virtual vc_device {
 public:
  static constexpr int kRefreshMs = 700;
  static constexpr int kThreadStopMs = 5000;
  // Pace of the attempts to reach the driver daemon again after it went away.
  static constexpr int kReconnectMs = 1000;

  explicit vsp_comm(const std::string& name);
  ~vsp_comm() override;

  int update_cts() override;
  int update_dsr() override;
  int create() override;
  int start() override;
  int resume() override;
  int destroy() override;
  int stop() override;
  int write(const void* data, uint32_t length, uint32_t& written) override;
  uint32_t write_now(const void* data, uint32_t length) override;
  void release_writers() override;
  void device_took() override;
  // Most application bytes taken out of the transmit queue and not yet
  // written to the device; the rest waits in the driver, whose full queue
  // then holds up the application's write.
  static constexpr uint64_t kTxHold = 64 * 1024;

  void SendVSPEvent(VspEvent* event);
  void GetOpenCount();

  uint32_t modemStatusLines() const { return modemStatus_; }

 private:
  int event_thread(MessageThread<vsp_comm>& thread);
  int processing_thread(MessageThread<vsp_comm>& thread);
  int repeating_thread(MessageThread<vsp_comm>& thread);
  void process(const VspEvent& ev);
  // Creates (or reuses) the port, opens its back door and reads its modem
  // control lines: 0, -2 for a name taken by a real port, or 1. Failures are
  // logged when `report` is set.
  int attach_port(bool report);
  // The connection of `generation` failed with `error`: the first thread to
  // see it writes the one line; the event thread then brings the port back.
  void note_lost(uint64_t generation, uint32_t error);
  // On the event thread while the daemon is away: tries every kReconnectMs
  // until the port is served again (true) or the thread is stopped (false).
  bool reconnect(MessageThread<vsp_comm>& thread);
  // Collects the bytes the application wrote after a data change.
  void read_incoming(uint32_t changeBit);
  // Has the processing thread read the transmit queue again (once at a time).
  void post_pull();
  // Sets CTS and/or DSR (-1 leaves a line as it is) and tells the driver.
  void set_status_lines(int cts, int dsr);
  VspLineInputs line_inputs() const;
  // Writes to the port; with waitForRoom a full receive queue is waited on
  // while the application has the port open. Bytes the driver did not take
  // are counted and logged. `taken` (if given) gets how many it took; a
  // caller that keeps the rest itself passes it and nothing is counted.
  uint32_t port_write(const void* data, uint32_t length, const char* failText, bool waitForRoom,
                      uint32_t* taken = nullptr);
  // Waits until the application made room in the receive queue (its read
  // emptied it), or the write should give up: true to try again.
  bool wait_for_room(uint64_t seen);
  // Wakes the writers waiting for room (room made, or a reason to give up).
  void room_changed();
  bool may_wait_for_room() const;
  // The port's data channel, when the daemon gave one: device data then goes
  // by a plain send, and a full socket is the full receive queue.
  void open_channel();
  void close_channel();
  std::shared_ptr<platform::UniqueFd> channel() const;
  // One attempt to hand bytes over: 0 and `written`, or a system error.
  uint32_t deliver(platform::UniqueFd* channel, const uint8_t* data, uint32_t length, uint32_t* written);
  // Waits until the channel has room, or the write should give up: true to try again.
  bool wait_for_channel(const platform::UniqueFd& channel);
  static void flush(void* self);
  // Sends the coalesced bytes (pendingLock_ and writeLock_ held); `wait`
  // waits for room as an uncoalesced write does. What the receive queue does
  // not take waits for the next period, unless this is the `final` send or
  // the port went down: then it is counted and dropped.
  void send_pending(bool wait, bool final);
  // Coalesced bytes waiting for the timer at most.
  static constexpr size_t kPendingCap = 64 * 1024;
  // Ends the event thread's wait for driver changes, also when it is between two waits.
  void cancel_event_wait();
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  cVspApi api_;
  uint32_t openCount_ = 0;
  MessageThread<vsp_comm> eventThread_;
  MessageThread<vsp_comm> processingThread_;
  MessageThread<vsp_comm> repeatingThread_;
  std::atomic<uint32_t> modemControl_{0};  // written by the event thread, read by the processing thread
  std::atomic<uint32_t> modemStatus_{0};
  std::atomic<int> dsrMode_{0};
  std::atomic<int> ctsMode_{0};
  std::string pending_;
  mutex pendingLock_;
  mutex writeLock_;
  int period_ = 0;
  mutex ctsLock_;
  mutex dsrLock_;
  mutex statusLock_;          // the stored status word and its send to the driver
  std::atomic<bool> dropping_{false};  // inside an episode of bytes the driver did not take
  std::mutex roomMutex_;
  std::condition_variable roomCv_;
  uint64_t roomSeq_ = 0;                 // counts the driver's "receive queue drained" signals
  std::atomic<bool> releasing_{false};   // stopping: no write waits for room any more
  mutable std::mutex channelLock_;
  std::shared_ptr<platform::UniqueFd> channel_;  // null: writes go by request
  platform::UniqueFd roomWake_;  // eventfd: ends a wait on the channel (room_changed)
  std::mutex txReadLock_;                // one reader of the transmit queue at a time, in order
  std::atomic<uint64_t> txHeld_{0};      // taken from the transmit queue, not yet given to the worker
  std::atomic<bool> txLeft_{false};      // bytes were left in the transmit queue for lack of room
  std::atomic<bool> pullPosted_{false};  // a pull of the transmit queue waits for the processing thread
  std::atomic<bool> txDiscard_{false};   // stopped: no device takes the application's bytes
  vsp_link link_;             // the connection to the driver daemon
  OneShotTimer timer_;        // declared last: goes first, so no flush runs on a half-destroyed endpoint
};

// The process-wide callback of the API library: logs its texts.
void vsp_message_callback(const char* text);

// The start-up inventory of the system's serial ports; 0 or the registry error.
int InitApplication(void* window);
