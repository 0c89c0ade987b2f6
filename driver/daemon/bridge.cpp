#include "driver/daemon/bridge.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/daemon/termios_map.h"

namespace tuvaro::daemon {
namespace {

constexpr uint32_t kMasterChunk = 65536;  // the most one master read takes
constexpr uint32_t kRxChunk = 65536;      // one transfer out of RxQ
// Queue sizes asked for when an application opens the port: a block of a
// bulk transfer fits whole, so neither side waits for the other per block.
constexpr uint32_t kOpenQueueSize = 65536;

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Clearing TIOCEXCL after the last close needs an open of the slave that
// the flag would refuse, which only CAP_SYS_ADMIN passes.
bool may_reopen_exclusive() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

}  // namespace

PtyBridge::PtyBridge(std::string port, platform::Pty pty, BridgeHost& host, platform::EventLoop& loop)
    : port_(std::move(port)),
      pty_(std::move(pty)),
      host_(host),
      loop_(loop),
      out_(new uint8_t[kRxChunk]),
      in_(new uint8_t[1 + kMasterChunk]) {
  pty_.read_settings(settings_);
}

PtyBridge::~PtyBridge() {
  finish();
  set_refused(false);
  if (registered_) loop_.remove(pty_.master());
}

void PtyBridge::on_slave_event(uint32_t mask) {
  if (!(mask & IN_OPEN)) return;
  if (own_open_) {
    // Ours, from clearing the exclusive flag: a session only when an
    // application holds the slave.
    own_open_ = false;
    if (pty_.hung_up()) return;
  }
  if (!open_) {
    start();
    return;
  }
  if (pty_.hung_up()) return;
  // Opened again while the last session's bytes are still being taken: the
  // session goes on, and refuses other opens again.
  reopened();
  if (closing_ && !write_in_flight_) pump_master();
}

void PtyBridge::reopened() {
  if (!released_) return;
  released_ = false;
  set_exclusive(true);
}

void PtyBridge::recheck() {
  if (!open_ && !pty_.hung_up()) start();
}

void PtyBridge::start() {
  dev_ = host_.device(port_);
  if (!dev_) return;
  file_ = host_.new_id();
  auto create = make_request(MajorFunction::Create, host_.new_id(), file_);
  RequestPtr done = host_.call(dev_, std::move(create));
  NTSTATUS st = done ? done->status : STATUS_PENDING;
  if (st != STATUS_SUCCESS) {
    // Both opens are taken (back door and a native client): the application
    // waits, its bytes stay in the PTY, and the poll tries again.
    if (!refused_)
      host_.log(port_ + ": application open of " + pty_.slave_path() + " refused by the driver, status " +
                hex(static_cast<uint32_t>(st)) + "; retrying while it stays open");
    set_refused(true);
    return;
  }
  set_refused(false);
  open_ = true;
  closing_ = false;
  set_exclusive(true);
  update_poll();
  // The session starts from what the driver holds, so whatever the PTY holds
  // that the driver does not (settings made before this open was seen, or
  // the PTY's own XON/XOFF characters) is passed on now. The port's timeouts
  // and wait mask are left as they are: the bridge reads RxQ directly.
  SERIAL_QUEUE_SIZE queues{kOpenQueueSize, kOpenQueueSize};
  ioctl_sync(IOCTL_SERIAL_SET_QUEUE_SIZE, &queues, sizeof queues);
  SERIAL_BAUD_RATE baud{};
  SERIAL_LINE_CONTROL lc{};
  SERIAL_HANDFLOW flow{};
  SERIAL_CHARS chars{};
  ioctl_sync(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud);
  ioctl_sync(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, sizeof lc);
  ioctl_sync(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow);
  ioctl_sync(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars);
  platform::LineSettings pty_now;
  if (!pty_.read_settings(pty_now)) pty_now = settings_;
  settings_ = settings_of_driver(pty_now, baud.BaudRate, lc, flow, chars);
  pty_seen_ = platform::LineSettings{};  // compare with the PTY once now
  check_settings();
  if (settings_.ospeed != 0) set_lines(true);
  pump_master();
  flush_out();
  pull_rx();
}

void PtyBridge::finish() {
  if (!open_) return;
  if ((settings_.cflag & HUPCL) && lines_on_) set_lines(false);
  host_.cancel_file(dev_, file_);
  auto close = make_request(MajorFunction::Close, host_.new_id(), file_);
  host_.call(dev_, std::move(close));
  open_ = false;
  closing_ = false;
  released_ = false;
  write_in_flight_ = false;
  in_len_ = in_pos_ = 0;
  pushed_ = false;
  update_poll();
  host_.session_ended(port_);
  set_exclusive(false);
  flush_out();  // what was taken from RxQ waits in the slave for the next open
  update_interest();
}

// A COM port opens once: while a session runs, a second open of the slave
// fails with EBUSY (TIOCEXCL), cleared again after the last close.
void PtyBridge::set_exclusive(bool on) {
  static const bool capable = may_reopen_exclusive();
  if (!capable) {
    if (on && !exclusive_warned_)
      host_.log(port_ + ": without CAP_SYS_ADMIN a second open of " + pty_.slave_path() + " is not refused");
    exclusive_warned_ = true;
    return;
  }
  if (exclusive_ == on) return;
  int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    host_.log(port_ + ": cannot open " + pty_.slave_path() + ": " + std::strerror(errno));
    return;
  }
  if (!on) own_open_ = true;
  if (::ioctl(fd, on ? TIOCEXCL : TIOCNXCL) == 0) exclusive_ = on;
  else host_.log(port_ + ": TIOCEXCL on " + pty_.slave_path() + ": " + std::strerror(errno));
  ::close(fd);
}

void PtyBridge::update_interest() {
  const int fd = pty_.master();
  // A hung-up master reports POLLHUP continuously; while a write is in
  // flight nothing can be done about it, so stop listening until it is back.
  bool want = open_ && !(closing_ && write_in_flight_);
  if (!want) {
    if (registered_) loop_.remove(fd);
    registered_ = false;
    return;
  }
  uint32_t events = (write_in_flight_ ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                    (out_pos_ < out_len_ ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (!registered_) {
    registered_ = loop_.add(fd, events, [this](uint32_t ev) { on_master(ev); });
    interest_ = events;
  } else if (events != interest_) {
    loop_.modify(fd, events);
    interest_ = events;
  }
}

void PtyBridge::on_master(uint32_t events) {
  if ((events & EPOLLHUP) && exclusive_) {
    // The last close: the port may be opened again at once, as a real one,
    // while what was written before the close is still on its way.
    set_exclusive(false);
    released_ = true;
  }
  if (events & EPOLLOUT) flush_out();
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    if ((events & EPOLLHUP) && write_in_flight_) closing_ = true;
    pump_master();
  }
  update_interest();
}

void PtyBridge::pump_master() {
  if (!open_) return;
  check_settings();  // a change goes to the driver before the bytes written after it
  while (open_ && !write_in_flight_) {
    uint8_t* buf = in_.get();
    ssize_t n = ::read(pty_.master(), buf, 1 + kMasterChunk);
    if (n > 0) {
      if (buf[0] != platform::kPtyPacketData) {
        uint32_t purge = 0;
        if (buf[0] & platform::kPtyPacketFlushRead) {
          purge |= SERIAL_PURGE_RXCLEAR;
          out_len_ = out_pos_ = 0;  // taken from RxQ but not yet given to the application
        }
        if (buf[0] & platform::kPtyPacketFlushWrite) purge |= SERIAL_PURGE_TXCLEAR;
        if (purge) ioctl_sync(IOCTL_SERIAL_PURGE, &purge, sizeof purge);
        if (purge & SERIAL_PURGE_RXCLEAR) pull_rx();
        continue;
      }
      if (n > 1) {
        in_pos_ = 1;
        in_len_ = static_cast<size_t>(n);
        submit_in();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more to read: EAGAIN, or EIO once the slave is closed and the
    // master drained.
    if ((n < 0 && errno == EIO) || pty_.hung_up()) {
      finish();
      return;
    }
    closing_ = false;
    reopened();
    break;
  }
  update_interest();
}

void PtyBridge::check_settings() {
  if (!open_) return;
  platform::LineSettings now;
  if (!pty_.read_settings(now) || now == pty_seen_) return;
  pty_seen_ = now;
  if (pushed_) return;  // the application's own settings came through the side door
  apply_settings(now);
}

void PtyBridge::poll_settings() {
  if (open_) check_settings();
  else if (refused_ && pty_.hung_up()) set_refused(false);  // the application gave up
  else if (refused_) start();
}

void PtyBridge::set_refused(bool refused) {
  refused_ = refused;
  update_poll();
}

// The poll runs for a session whose settings are not pushed, and for an open
// the driver refused (its retries).
void PtyBridge::update_poll() {
  bool want = (open_ && !pushed_) || refused_;
  if (want == polled_) return;
  polled_ = want;
  if (want) host_.bridge_opened();
  else host_.bridge_closed();
}

bool PtyBridge::ensure_open() {
  if (!open_ && !pty_.hung_up()) start();  // the open may not have been seen yet
  return open_;
}

void PtyBridge::mark_pushed() {
  if (pushed_ || !open_) return;
  // From now on this session's settings arrive whole from the application;
  // what the PTY makes of them (8 data bits, no parity enable) is not news.
  pushed_ = true;
  update_poll();
}

uint32_t PtyBridge::push_settings(const platform::LineSettings& wanted) {
  if (!open_) return static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED);
  uint32_t result = apply_settings(wanted);
  pty_.read_settings(pty_seen_);
  return result;
}

uint32_t PtyBridge::apply_settings(const platform::LineSettings& now) {
  SERIAL_HANDFLOW flow{};
  SERIAL_CHARS chars{};
  ioctl_sync(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow);
  ioctl_sync(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars);
  SettingsChanges changes = settings_changes(settings_, now, flow, chars);
  uint32_t result = STATUS_SUCCESS;
  for (const auto& r : changes.requests) {
    uint32_t st = ioctl_sync(r.code, r.input.data(), static_cast<uint32_t>(r.input.size()));
    if (st != STATUS_SUCCESS) {
      host_.log(port_ + ": line setting request " + hex(r.code) + " failed, status " + hex(st));
      result = st;
    }
  }
  if (changes.lines == ModemLineAction::Drop) set_lines(false);
  if (changes.lines == ModemLineAction::Raise) set_lines(true);
  settings_ = now;
  return result;
}

bool PtyBridge::flush_written() {
  if (!open_) return true;
  if (!write_in_flight_) pump_master();
  return !open_ || !write_in_flight_;
}

bool PtyBridge::tx_empty() {
  if (!open_) return true;
  SERIAL_STATUS status{};
  if (ioctl_sync(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status) != STATUS_SUCCESS) return true;
  return status.AmountInOutQueue == 0;
}

void PtyBridge::set_lines(bool on) {
  ioctl_sync(on ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr, 0);
  ioctl_sync(on ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS, nullptr, 0);
  lines_on_ = on;
}

uint32_t PtyBridge::ioctl_sync(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) {
  RequestPtr r = host_.call(dev_, make_ioctl(code, in, in_len, out_len, host_.new_id(), file_));
  if (!r) return static_cast<uint32_t>(STATUS_PENDING);
  if (out && r->status == STATUS_SUCCESS) std::memcpy(out, r->data(), std::min<size_t>(out_len, r->buffer.size()));
  return static_cast<uint32_t>(r->status);
}

void PtyBridge::submit_in() {
  auto w = make_write(in_.get() + in_pos_, static_cast<uint32_t>(in_len_ - in_pos_), host_.new_id(), file_);
  // The application's write returned when the master took it; the driver
  // hands this one back as soon as TxQ holds all of it.
  w->complete_when_queued = true;
  host_.submit(dev_, std::move(w), this);
  write_in_flight_ = true;
}

void PtyBridge::pull_rx() {
  if (!open_ || closing_) return;
  // Moves RxQ into the master while the master takes everything.
  while (out_pos_ >= out_len_) {
    out_len_ = host_.take_rx(dev_, out_.get(), kRxChunk);
    out_pos_ = 0;
    if (out_len_ == 0) return;
    write_out();
  }
  update_interest();
}

void PtyBridge::on_rx() { pull_rx(); }

void PtyBridge::write_out() {
  while (out_pos_ < out_len_) {
    ssize_t n = ::write(pty_.master(), out_.get() + out_pos_, out_len_ - out_pos_);
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full (EAGAIN): wait for POLLOUT
  }
  if (out_pos_ >= out_len_) out_len_ = out_pos_ = 0;
}

void PtyBridge::flush_out() {
  write_out();
  if (out_len_ == 0) pull_rx();  // once the master took everything, look for more
}

void PtyBridge::on_complete(RequestPtr r) {
  if (!open_ || r->file != file_) {
    if (!open_) flush_out();
    return;
  }
  switch (r->major) {
    case MajorFunction::Write:
      write_in_flight_ = false;
      in_pos_ += std::min<size_t>(r->information, in_len_ - in_pos_);
      // A write that ended short (its timeout ran out while TxQ was full)
      // goes again with the rest: the application's bytes are already
      // taken from it. A cancelled one (purge, close) ends here.
      if (in_pos_ < in_len_ && r->status != STATUS_CANCELLED) {
        submit_in();
        break;
      }
      in_len_ = in_pos_ = 0;
      pump_master();
      break;
    default:
      break;
  }
  update_interest();
}

}  // namespace tuvaro::daemon
