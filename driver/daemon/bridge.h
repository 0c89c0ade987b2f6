#pragma once
// The PTY front door of one port. What an application does on the slave
// becomes the driver's own requests, on one driver handle that exists while
// the slave is open:
//   first open (inotify IN_OPEN)          -> create; DTR and RTS raised
//   last close (the master's POLLHUP)     -> DTR/RTS dropped if HUPCL; close
//   bytes the application writes          -> write requests into TxQ
//   bytes in RxQ                          -> written to the master while it has room
//                                            (taken when the back door writes, see on_rx)
//   line settings (checked on every master event and on a short poll)
//                                         -> SET_BAUD_RATE / LINE_CONTROL / HANDFLOW / CHARS
//   tcflush (packet mode)                 -> PURGE
// inotify merges identical consecutive events (two opens in a row arrive as
// one), so opens are not counted; the master's hang-up is the exact "nobody
// holds the slave any more".
#include <cstdint>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "platform/event_loop.h"
#include "platform/pty.h"

namespace tuvaro::daemon {

// What a bridge needs from the daemon around it. All calls on the loop thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual DevicePtr device(const std::string& name) = 0;
  virtual uint64_t new_id() = 0;
  // Dispatches `r` and returns it completed, or null if it pends (its
  // completion is then dropped).
  virtual RequestPtr call(const DevicePtr& dev, RequestPtr r) = 0;
  // Dispatches `r`; its completion comes back through PtyBridge::on_complete.
  virtual void submit(const DevicePtr& dev, RequestPtr r, class PtyBridge* bridge) = 0;
  virtual void cancel_file(const DevicePtr& dev, uint64_t file) = 0;
  // Takes up to `max` bytes out of RxQ at once, as an application read that
  // returns what is there, without the read file timing wait.
  virtual uint32_t take_rx(const DevicePtr& dev, uint8_t* dst, uint32_t max) = 0;
  // The settings poll runs while at least one bridge is open (or retrying).
  virtual void bridge_opened() = 0;
  virtual void bridge_closed() = 0;
  virtual void log(const std::string& line) = 0;
  // The application's last close ended the session.
  virtual void session_ended(const std::string& port) = 0;
};

class PtyBridge {
 public:
  // Takes the PTY; `inotify_wd` is the watch on its slave (kept by the host).
  PtyBridge(std::string port, platform::Pty pty, BridgeHost& host, platform::EventLoop& loop);
  ~PtyBridge();  // ends the session (as a last close) and unregisters
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  const std::string& slave_path() const { return pty_.slave_path(); }
  bool open() const { return open_; }

  // An inotify event on the slave.
  void on_slave_event(uint32_t mask);
  // After lost inotify events: starts the session if the slave is open.
  void recheck();
  // The settings poll (also retries an open the driver refused).
  void poll_settings();
  // For the side door: the driver handle of the application's open, which
  // ensure_open() starts when the slave is open but the open was not seen yet.
  bool ensure_open();
  uint64_t file() const { return file_; }
  const DevicePtr& device_ptr() const { return dev_; }
  // The session's settings come from the application (the preload library):
  // the PTY's view of them is not passed on any more until the last close.
  void mark_pushed();
  // The settings the application asked for; returns the NTSTATUS of the
  // requests they needed.
  uint32_t push_settings(const platform::LineSettings& wanted);

  // For the side door, whose line and settings requests must not overtake
  // the bytes written before them: moves what the application wrote (still
  // in the master) on into TxQ; true once all of it is there.
  bool flush_written();
  // TxQ is empty (the device took everything written).
  bool tx_empty();

  // The back door has written into RxQ.
  void on_rx();
  // Completion of a request this bridge submitted.
  void on_complete(RequestPtr r);

 private:
  void start();
  void finish();
  void on_master(uint32_t events);
  void update_interest();
  void check_settings();
  void pump_master();
  void pull_rx();
  void flush_out();
  void write_out();
  void submit_in();
  void set_lines(bool on);
  void set_refused(bool refused);
  void set_exclusive(bool on);
  void reopened();
  void update_poll();
  uint32_t apply_settings(const platform::LineSettings& now);
  uint32_t ioctl_sync(uint32_t code, const void* in, uint32_t in_len, void* out = nullptr, uint32_t out_len = 0);

  std::string port_;
  platform::Pty pty_;
  BridgeHost& host_;
  platform::EventLoop& loop_;
  DevicePtr dev_;

  bool open_ = false;     // the driver handle exists
  bool refused_ = false;  // the slave is open but the driver refused the create
  bool closing_ = false;  // the slave hung up; finish once the master is drained
  bool registered_ = false;
  bool pushed_ = false;   // settings arrive through the side door
  bool polled_ = false;   // counted by the host's settings poll
  uint32_t interest_ = 0;
  uint64_t file_ = 0;     // handle identity of this session
  bool write_in_flight_ = false;
  bool lines_on_ = false;
  bool exclusive_ = false;         // the slave refuses other opens (TIOCEXCL)
  bool own_open_ = false;          // the next IN_OPEN may be our own
  bool released_ = false;          // the flag was cleared at the last close; the session drains
  bool exclusive_warned_ = false;
  platform::LineSettings settings_{};  // as last passed on to the driver
  platform::LineSettings pty_seen_{};  // the PTY's settings when last looked at
  // Taken from RxQ, not yet in the master: out_[out_pos_, out_len_).
  std::unique_ptr<uint8_t[]> out_;
  size_t out_len_ = 0;
  size_t out_pos_ = 0;
  // One read of the master (its packet byte first); in_[in_pos_, in_len_)
  // is not yet taken by TxQ and goes again when a write completes short.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_len_ = 0;
  size_t in_pos_ = 0;
};

}  // namespace tuvaro::daemon
