#include "dispatcher/devices/ser_dev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "dispatcher/config/log.h"
#include "dispatcher/devices/ser_settings.h"
#include "platform/event.h"
#include "platform/inotify.h"
#include "platform/paths.h"
#include "platform/win_errno.h"

namespace devices {

struct SerDev::Handle {
  platform::UniqueFd fd;
  platform::Event cancelWriteEvent{true};
  platform::Event cancelReadEvent{true};
  platform::Event stopEvent{true};     // ends the event thread
  platform::Event threadEnded{true};   // set by the event thread as it leaves
  platform::Event closedEvent{true};   // set by CloseDevice: waiting calls leave

  // Reader side only.
  std::unique_ptr<uint8_t[]> readBuffer;
  // Undelivered bytes lie from readPos up to fill, with readPos <= fill <= kReadBufferSize.
  // ReadChunk moves fill; BufferedRead moves readPos and rewinds both.
  uint32_t fill = 0;
  uint32_t readPos = 0;
  bool readPending = false;  // a read is waiting; its cancel is not reset

  std::atomic<bool> modemLines{true};
  std::atomic<bool> noModemTraced{false};
  std::atomic<bool> gone{false};
  // The directory entry (node or link) the tty was opened by: a node that
  // is back is a new entry under the same name.
  dev_t entryDev = 0;
  ino_t entryIno = 0;
  timespec entryChanged{};
  // Reader side, once the port has gone: the watch for the node's return.
  std::unique_ptr<platform::Inotify> returnWatch;
  bool returnWatched = false;
  bool entryRenewed = false;  // the watch saw an entry made under the name
  bool reopenTraced = false;

  std::mutex errorLock;  // guards the two fields below (reader and writer)
  bool countersValid = false;
  platform::SerialErrorCounts counts;

  ~Handle() { platform::release_serial_port(fd.get()); }

  int eventsError() const {
    for (const platform::Event* e : {&cancelWriteEvent, &cancelReadEvent, &stopEvent, &threadEnded, &closedEvent})
      if (!e->valid()) return e->error();
    return 0;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr short kHangup = POLLHUP | POLLERR | POLLNVAL;

// Errors taken to mean that the device itself has gone, not that one request failed. ReadChunk and
// WriteBytes turn a hang-up into EIO so that it lands here.
bool gone_errno(int err) { return err == EIO || err == ENODEV || err == ENXIO || err == ESHUTDOWN; }

const SerDev& refuse_open(const SerDev& other) {
  if (other.HasHandle()) throw std::runtime_error("Unable to copy active handle");
  return other;
}

}  // namespace

SerDev::SerDev(const std::string& address, const std::string& traceName) : BaseDev(address, traceName) {}

SerDev::SerDev(const SerDev& other)
    : BaseDev(refuse_open(other)), io_(other.io_), lineSettings_(other.GetLineSettings()) {}

SerDev& SerDev::operator=(const SerDev& other) {
  if (this == &other) return *this;
  refuse_open(other);
  SerDev::CloseDevice();
  BaseDev::operator=(other);
  // Fetched before the own lock is taken, so the two objects' locks are not held together; crossed
  // assignments could otherwise deadlock.
  std::string settings = other.GetLineSettings();
  std::lock_guard<std::mutex> guard(settingsLock_);
  lineSettings_ = settings;
  return *this;
}

// Needed even without an explicit close: destroying a thread that is still joinable would end the
// program.
SerDev::~SerDev() { SerDev::CloseDevice(); }

std::string SerDev::PortPath(const std::string& address) {
  if (!address.empty() && address.front() == '/') return address;
  std::string name = address;
  // \\.\COM12 becomes dev/COM12 under root_path; the length test leaves a bare prefix as it is.
  if (name.size() >= 5 && name.compare(0, 4, "\\\\.\\") == 0) name = name.substr(4);
  return platform::root_path("dev/" + name);
}

void SerDev::SetSettings(const std::string& text) {
  SettingsFields f = SplitSettings(text);
  if (f.mode == kRawModeWord) rawMode_ = true;
  if (!f.definition.empty()) {
    std::lock_guard<std::mutex> guard(settingsLock_);
    lineSettings_ = f.definition;
  }
}

std::string SerDev::GetLineSettings() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return lineSettings_;
}

// The lock is held just for the copy. The caller's reference then keeps the Handle and its
// descriptor alive while the call waits, even across a close.
std::shared_ptr<SerDev::Handle> SerDev::current() const {
  std::lock_guard<std::mutex> guard(handleLock_);
  return handle_;
}

bool SerDev::HasModemLines() const {
  auto h = current();
  return h && h->modemLines;
}

bool SerDev::IsGone() const {
  auto h = current();
  return h && h->gone;
}

// Serves the steps before the Handle is published: OpenDevice's local Handle is released on
// return, so only the base state is closed here. format takes the error number, then its text.
DevResult SerDev::Fail(const char* format, int err) {
  SetLastError(platform::win_error_from_errno(err));
  traceError(format, err, std::strerror(err));
  BaseDev::CloseDevice();
  return DEV_ERROR;
}

DevResult SerDev::OpenDevice(const std::string& address, const std::string& settings) {
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    lineSettings_ = settings;
  }
  return BaseDev::OpenDevice(address);
}

int SerDev::OpenTty(Handle& h, const char*& step, std::string& detail) {
  const std::string path = PortPath(GetAddress());
  step = "Unable to open file. Error %d [%s]";
  if (int err = platform::open_serial_port(path, h.fd)) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    h.entryDev = st.st_dev;
    h.entryIno = st.st_ino;
    h.entryChanged = st.st_ctim;
  }
  platform::SerialLineConfig config;
  std::string problem = BuildLineConfig(GetLineSettings(), config);
  if (!problem.empty()) {
    // The builder says which field is wrong; it follows the system's text.
    step = "Unable to BuildCommDCB. Error %d [%s]";
    detail = std::string(std::strerror(EINVAL)) + ": " + problem;
    return EINVAL;
  }
  step = "Unable to SetCommState. Error %d [%s]";
  if (int err = platform::configure_serial_line(h.fd.get(), config)) return err;
  std::lock_guard<std::mutex> guard(h.errorLock);
  h.countersValid = io_->error_counts(h.fd.get(), h.counts) == 0;
  return 0;
}

DevResult SerDev::OpenDevice() {
  std::lock_guard<std::mutex> open(openLock_);
  if (HasHandle()) CloseLocked();
  errno = 0;
  auto h = std::make_shared<Handle>();
  if (int err = h->eventsError()) return Fail("Unable to create event thread. Error %d [%s]", err);
  h->readBuffer = std::make_unique<uint8_t[]>(kReadBufferSize);
  const char* step = nullptr;
  std::string detail;
  if (int err = OpenTty(*h, step, detail)) {
    SetLastError(platform::win_error_from_errno(err));
    traceError(step, err, detail.empty() ? std::strerror(err) : detail.c_str());
    BaseDev::CloseDevice();
    return DEV_ERROR;
  }
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    handle_ = h;
  }
  BaseDev::OpenDevice();
  return Install(h);
}

DevResult SerDev::Install(std::shared_ptr<Handle> h) {
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    handle_ = h;
  }
  // The inputs as they are now, before the thread reports changes.
  ProcessCommEvents(*h, kEventDsr | kEventCts);
  try {
    eventThread_ = std::thread(&SerDev::EventThread, this, h);
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> guard(handleLock_);
    handle_.reset();
    SetLastError(platform::win_error_from_errno(e.code().value()));
    traceError("Unable to create event thread. Error %d [%s]", e.code().value(), e.what());
    BaseDev::CloseDevice();
    return DEV_ERROR;
  }
  return DEV_OK;
}

DevResult SerDev::CloseDevice() {
  std::lock_guard<std::mutex> open(openLock_);
  return CloseLocked();
}

DevResult SerDev::CloseLocked() {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    h = std::move(handle_);
  }
  if (h) {
    StopEventThread(*h);
    h->closedEvent.set();
  }
  return BaseDev::CloseDevice();
}

void SerDev::StopEventThread(Handle& h) {
  if (!eventThread_.joinable()) return;
  traceDetail("Stopping EventThread");
  h.stopEvent.set();
  // A wake that comes just before the thread starts waiting is lost, so it
  // is repeated until the thread has left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (!h.threadEnded.wait(20) && Clock::now() < deadline) io_->wake(eventThread_.native_handle());
  if (!h.threadEnded.is_set()) traceError("EventThread does not stop; waiting for it");
  while (!h.threadEnded.wait(100)) io_->wake(eventThread_.native_handle());
  eventThread_.join();
  traceDetail("EventThread stopped");
}

// ---- a port that has gone, and its return -----------------------------------

bool SerDev::TryReopen(Handle& gone, bool& retry) {
  retry = false;
  std::lock_guard<std::mutex> open(openLock_);
  if (current().get() != &gone) return true;  // closed (or opened afresh) meanwhile
  struct stat st;
  if (::lstat(PortPath(GetAddress()).c_str(), &st) != 0) return false;
  // The same entry is the node that went (a link left behind, say): only a
  // new one under the name is the port coming back. Inode numbers are used
  // again at once, so an entry the watch saw being made counts as new.
  if (!gone.entryRenewed && st.st_dev == gone.entryDev && st.st_ino == gone.entryIno &&
      st.st_ctim.tv_sec == gone.entryChanged.tv_sec && st.st_ctim.tv_nsec == gone.entryChanged.tv_nsec)
    return false;
  auto h = std::make_shared<Handle>();
  retry = true;
  if (h->eventsError()) return false;
  h->readBuffer = std::make_unique<uint8_t[]>(kReadBufferSize);
  const char* step = nullptr;
  std::string detail;
  if (int err = OpenTty(*h, step, detail)) {
    // Right after it appears a node may not open yet (its owner or mode are
    // still being set): tried again, said once.
    if (!gone.reopenTraced) {
      gone.reopenTraced = true;
      traceError(step, err, detail.empty() ? std::strerror(err) : detail.c_str());
    }
    return false;
  }
  retry = false;
  StopEventThread(gone);
  gone.closedEvent.set();  // calls still waiting on the old handle leave
  lastModemStatus_ = 0;    // the inputs were dropped to off when it went
  trace(LOG_LEVEL_SYSTEM, "The port is back; opened again with its settings");
  if (Install(h) != DEV_OK) return true;
  SetModemLine(platform::kModemDtr, GetDTR());
  SetModemLine(platform::kModemRts, GetRTS());
  return true;
}

DevResult SerDev::AwaitReturn(Handle& h, int timeoutMs, Clock::time_point deadline) {
  const std::string path = PortPath(GetAddress());
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  bool due = false;
  if (!h.returnWatch) {
    {
      std::lock_guard<std::mutex> open(openLock_);
      if (current().get() != &h) return DEV_TIMEOUT;
      StopEventThread(h);
    }
    // Let the tty go now: the kernel gives an adapter's name to the next one
    // plugged only once nobody holds the old one. Calls still using the
    // descriptor reach /dev/null; the gone flag fails them first.
    platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) ::dup3(null.get(), h.fd.get(), O_CLOEXEC);
    h.returnWatch = std::make_unique<platform::Inotify>();
    h.returnWatched = h.returnWatch->valid() && h.returnWatch->add_watch(dir, IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
    if (!h.returnWatched) {
      const int err = errno;
      traceError("Unable to watch %s for the port's return; it is looked for every %d ms. Error %d [%s]",
                 dir.c_str(), kReturnRetryMs, err, std::strerror(err));
    }
    due = true;  // it may be back already
  }
  bool retry = false;
  for (;;) {
    if (due) {
      due = false;
      if (TryReopen(h, retry)) return DEV_TIMEOUT;
    }
    // A node that is back but did not open, or no watch: looked at again
    // after a while, never more often.
    const bool timed = retry || !h.returnWatched;
    int wait = platform::remaining_ms(timeoutMs, deadline);
    if (timed && (wait < 0 || wait > kReturnRetryMs)) wait = kReturnRetryMs;
    pollfd fds[3] = {{h.cancelReadEvent.fd(), POLLIN, 0},
                     {h.closedEvent.fd(), POLLIN, 0},
                     {h.returnWatched ? h.returnWatch->fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, 3, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      SetLastError(platform::win_error_from_errno(err));
      traceError("ReadChunk() GetOverlappedResult return %i, GLE()=%i", rc, err);
      h.readPending = false;
      return DEV_ERROR;
    }
    if ((fds[0].revents | fds[1].revents) & POLLIN) {
      traceDetail("ReadChunk(): Read cancelled");
      return DEV_CANCELLED;
    }
    if (rc == 0) {
      if (timed && (timeoutMs < 0 || Clock::now() < deadline)) {
        due = true;
        continue;
      }
      return DEV_TIMEOUT;
    }
    if (fds[2].revents) {
      const bool ok = h.returnWatch->read_events([&](int, uint32_t mask, std::string_view entry) {
        if (entry == name && (mask & (IN_CREATE | IN_MOVED_TO))) h.entryRenewed = true;
        if ((mask & IN_Q_OVERFLOW) || entry == name) due = true;
      });
      if (!ok) h.returnWatched = false;  // looked for by time from now on
    }
  }
}

// ---- modem lines -------------------------------------------------------------

void SerDev::NoModemLines(Handle& h) {
  h.modemLines = false;
  if (!h.noModemTraced.exchange(true))
    traceDetail("The port has no modem lines: DTR and RTS are not driven, DSR and CTS read as off");
}

void SerDev::InputsOff() {
  // Nothing is attached any more: its inputs are off (a group's OR must not
  // stay on because of a port that has gone).
  if (GetCTS()) SetCTS(0);
  if (GetDSR()) SetDSR(0);
}

void SerDev::MarkGone(Handle& h, int err, const char* format) {
  if (h.gone.exchange(true)) return;
  SetLastError(platform::win_error_from_errno(err));
  traceError(format, err);
  InputsOff();
}

// Reads the modem inputs once and passes changes on. A returned errno ends the polling in
// EventThread. OpenDevice calls this before the thread exists, so lastModemStatus_ is used by one
// thread at a time.
int SerDev::ProcessCommEvents(Handle& h, int mask) {
  if (!h.modemLines) return 0;
  int bits = 0;
  if (int err = io_->get_modem(h.fd.get(), bits)) {
    if (platform::serial_unsupported(err)) NoModemLines(h);
    else traceError("ProcessCommEvents: GetCommModemStatus error %d", err);
    // A port that has vanished has its inputs off; the reader finds out
    // about the port itself when it reads.
    if (gone_errno(err)) InputsOff();
    return err;
  }
  uint32_t status = ((bits & platform::kModemCts) ? kStatusCts : 0) | ((bits & platform::kModemDsr) ? kStatusDsr : 0) |
                    ((bits & platform::kModemRi) ? kStatusRing : 0) | ((bits & platform::kModemCd) ? kStatusRlsd : 0);
  if (status != lastModemStatus_) {
    if (mask & kEventCts) SetCTS((status & kStatusCts) ? 1 : 0);
    if (mask & kEventDsr) SetDSR((status & kStatusDsr) ? 1 : 0);
  }
  lastModemStatus_ = status;
  return 0;
}

void SerDev::EventThread(std::shared_ptr<Handle> h) {
  platform::prepare_wait_thread();
  const int both = kEventCts | kEventDsr;
  bool polling = false;
  // Wait for changes where the tty can report them.
  // The change counters are read before each status read; a change that
  // comes after that read (and before the wait starts) moves them, and the
  // status is read again instead of waiting for a later change.
  uint32_t seen_cts = 0, seen_dsr = 0;
  bool counted = h->modemLines && io_->line_counts(h->fd.get(), seen_cts, seen_dsr) == 0;
  if (counted) ProcessCommEvents(*h, both);  // the status read at open came before the counters
  while (h->modemLines && !h->gone && !h->stopEvent.is_set()) {
    if (counted) {
      uint32_t cts = 0, dsr = 0;
      if (io_->line_counts(h->fd.get(), cts, dsr) == 0 && (cts != seen_cts || dsr != seen_dsr)) {
        seen_cts = cts;
        seen_dsr = dsr;
        ProcessCommEvents(*h, both);
        continue;
      }
    }
    int err = io_->wait_modem(h->fd.get(), platform::kModemCts | platform::kModemDsr);
    if (h->stopEvent.is_set()) break;
    if (err == 0) {
      if (counted) io_->line_counts(h->fd.get(), seen_cts, seen_dsr);
      ProcessCommEvents(*h, both);
    } else if (err == EINTR) {
      continue;
    } else if (platform::serial_unsupported(err)) {
      // The driver cannot wait for modem changes: poll the status instead.
      traceDetail("Event: the port cannot report modem changes; its status is read every %d ms", kModemPollMs);
      polling = true;
      break;
    } else {
      traceError("Event: WaitCommEvent failed, error %d", err);
      int bits = 0;
      const int status = io_->get_modem(h->fd.get(), bits);
      if (status != 0) {
        if (gone_errno(status)) InputsOff();  // the port has vanished
        break;
      }
      // The status can still be read, only the wait failed: the lines are
      // watched by polling from now on, so they do not freeze.
      traceDetail("Event: the port's modem status is read every %d ms from now on", kModemPollMs);
      polling = true;
      break;
    }
  }
  // A failing status read ends the poll, so it is not repeated into the log.
  if (polling)
    while (!h->stopEvent.wait(kModemPollMs))
      if (ProcessCommEvents(*h, both) != 0) break;
  h->threadEnded.set();
}

DevResult SerDev::SetModemLine(int bit, int value) {
  auto h = current();
  if (!h) return DEV_NOT_OPEN;
  if (h->gone) return SetLastError(platform::win_error_from_errno(EIO)), DEV_ERROR;
  if (!h->modemLines) return DEV_OK;
  if (int err = io_->set_modem(h->fd.get(), bit, value != 0)) {
    if (platform::serial_unsupported(err)) {
      NoModemLines(*h);
      return DEV_OK;
    }
    SetLastError(platform::win_error_from_errno(err));
    if (gone_errno(err)) h->gone = true;
    traceError("%s: error %d [%s]", bit == platform::kModemDtr ? "ApplyDTR()" : "ApplyRTS()", err,
               std::strerror(err));
    return DEV_ERROR;
  }
  return DEV_OK;
}

DevResult SerDev::ApplyDTR(int value) {
  if (value != GetDTR()) traceDetail("DTR=%d", value);
  return SetModemLine(platform::kModemDtr, value);
}

DevResult SerDev::ApplyRTS(int value) {
  if (value != GetRTS()) traceDetail("RTS=%d", value);
  return SetModemLine(platform::kModemRts, value);
}

DevResult SerDev::OnDSR(int value) {
  if (value != GetDSR()) traceDetail("DSR=%d", value);
  return DEV_OK;
}

DevResult SerDev::OnCTS(int value) {
  if (value != GetCTS()) traceDetail("CTS=%d", value);
  return DEV_OK;
}

// ---- errors, purge, cancel -----------------------------------------------------

void SerDev::ClearErrors(Handle& h) {
  // Reader and writer both come here. The new counts replace the old ones before tracing, so an
  // increase is reported once: framing errors going from 3 to 5 give one line, and the next call
  // none.
  std::lock_guard<std::mutex> guard(h.errorLock);
  if (!h.countersValid) return;
  platform::SerialErrorCounts now;
  if (io_->error_counts(h.fd.get(), now) != 0) return;
  const platform::SerialErrorCounts before = h.counts;
  h.counts = now;
  if (now.brk != before.brk) traceError("The hardware detected break condition.");
  if (now.frame != before.frame) traceError("The hardware detected a framing error.");
  if (now.overrun != before.overrun)
    traceError("A character-buffer overrun has occurred. The next character is lost.");
  if (now.bufOverrun != before.bufOverrun)
    traceError(
        "An input buffer overflow has occurred. There is either no room in the input buffer, or a character was "
        "received after the end-of-file (EOF) character.");
  if (now.parity != before.parity) traceError("The hardware detected a parity error.");
}

DevResult SerDev::Purge() {
  auto h = current();
  if (!h) return DEV_NOT_OPEN;
  if (int err = platform::flush_serial_port(h->fd.get())) {
    traceError("Purge(): error %i ", SetLastError(platform::win_error_from_errno(err)));
    return DEV_ERROR;
  }
  return DEV_OK;
}

// Sets the event that ReadChunk polls on. It also reaches a read that timed out and is repeated,
// since readPending keeps the next ReadChunk from resetting it.
DevResult SerDev::CancelRead() {
  if (auto h = current()) h->cancelReadEvent.set();
  return DEV_OK;
}

DevResult SerDev::CancelWrite() {
  if (auto h = current()) h->cancelWriteEvent.set();
  return DEV_OK;
}

// ---- reading -------------------------------------------------------------------

DevResult SerDev::ReadChunk(int timeoutMs) {
  auto h = current();
  if (!h || IsClosed()) return DEV_NOT_OPEN;
  ClearErrors(*h);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // A new request forgets an earlier cancel; a waiting one keeps it.
  if (!h->readPending) h->cancelReadEvent.reset();

  for (;;) {
    if (h->gone) {
      h->readPending = true;
      return AwaitReturn(*h, timeoutMs, deadline);
    }
    {
      ssize_t n = ::read(h->fd.get(), h->readBuffer.get() + h->fill, kReadBufferSize - h->fill);
      if (n > 0) {
        h->fill += static_cast<uint32_t>(n);
        h->readPending = false;
        return DEV_OK;
      }
      // A non-blocking raw tty reads 0 bytes only once it has been hung up.
      const int err = n == 0 ? EIO : errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) {
        h->readPending = false;
        if (gone_errno(err)) {
          const bool first = !h->gone;
          MarkGone(*h, err, "ReadChunk(): ReadFile has returned error, GLE()=%i");
          if (first) return DEV_ERROR;
        } else {
          SetLastError(platform::win_error_from_errno(err));
          traceError("ReadChunk(): ReadFile has returned error, GLE()=%i", err);
          return DEV_ERROR;
        }
      }
    }
    h->readPending = true;

    pollfd fds[3] = {{h->fd.get(), POLLIN, 0}, {h->cancelReadEvent.fd(), POLLIN, 0}, {h->closedEvent.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 3, platform::remaining_ms(timeoutMs, deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      SetLastError(platform::win_error_from_errno(err));
      traceError("ReadChunk() GetOverlappedResult return %i, GLE()=%i", rc, err);
      h->readPending = false;
      return DEV_ERROR;
    }
    if (rc == 0) return DEV_TIMEOUT;
    if (fds[0].revents & (POLLIN | kHangup)) continue;  // data, or the hang-up the read will see
    traceDetail("ReadChunk(): Read cancelled");
    return DEV_CANCELLED;
  }
}

// Delivers up to length bytes, calling ReadChunk at most once. With readPos 4, fill 10 and length
// 20 there are 6 bytes ready, so the top-up does not wait; if it brings 5 more, 11 are delivered.
DevResult SerDev::BufferedRead(void* buffer, uint32_t& length, int timeoutMs) {
  auto h = current();
  if (!h || IsClosed()) {
    length = 0;
    return DEV_NOT_OPEN;
  }
  // Bytes are never shifted: the buffer starts over only once it has been filled and read to its
  // end.
  if (h->readPos == kReadBufferSize && h->fill == kReadBufferSize) h->readPos = h->fill = 0;
  if (h->fill < kReadBufferSize && h->fill - h->readPos < length) {
    // Bytes already buffered are delivered without waiting for more: they
    // must not sit here until the device sends again.
    const bool have = h->fill > h->readPos;
    DevResult r = ReadChunk(have ? 0 : timeoutMs);
    if (r != DEV_OK && !have) {
      length = 0;
      return r;
    }
  }
  const uint32_t take = std::min(length, h->fill - h->readPos);
  std::memcpy(buffer, h->readBuffer.get() + h->readPos, take);
  h->readPos += take;
  length = take;
  return DEV_OK;
}

void SerDev::OnFramePause(void* self) {
  auto* dev = static_cast<SerDev*>(self);
  // inputLock_ guards the framer against a Read running at the same time. No bytes are moved here;
  // that happens in Frame().
  ScopedLock guard(dev->inputLock_);
  dev->framer_.Expire();
}

// Runs the framer over rawInput_, sets the pause timer as it asks, and returns the number of
// framed bytes waiting, older ones included. The order is input lock, then output lock; Read holds
// neither when it calls this.
size_t SerDev::Frame() {
  ScopedLock input(inputLock_);
  ScopedLock output(outputLock_);
  switch (framer_.Frame(rawInput_, framedOutput_)) {
    case Framer::TimerAction::Arm: frameTimer_.arm(kFramePauseMs, &SerDev::OnFramePause, this); break;
    case Framer::TimerAction::Cancel: frameTimer_.cancel(); break;
    case Framer::TimerAction::Keep: break;
  }
  return framedOutput_.size();
}

DevResult SerDev::Read(void* buffer, uint32_t& length, int timeoutMs) {
  if (rawMode_) return BufferedRead(buffer, length, timeoutMs);

  const uint32_t capacity = length;
  // buffer first serves as scratch space for the raw bytes. The wait is kFramedReadMs whatever
  // timeoutMs says, so Frame() below also runs when no bytes arrive.
  DevResult result = BufferedRead(buffer, length, kFramedReadMs);
  if (length > 0) {
    ScopedLock input(inputLock_);
    rawInput_.append(static_cast<const char*>(buffer), length);
  }
  length = 0;
  // Without framed bytes the caller gets length 0, and DEV_OK if raw bytes did arrive.
  if (Frame() == 0) return result;
  ScopedLock output(outputLock_);
  // A block larger than the buffer is delivered over several calls: 250 bytes with room for 100 go
  // as 100, 100 and 50.
  const uint32_t take = static_cast<uint32_t>(std::min<size_t>(capacity, framedOutput_.size()));
  std::memcpy(buffer, framedOutput_.data(), take);
  framedOutput_.erase(0, take);
  length = take;
  return take ? DEV_OK : result;
}

// ---- writing -------------------------------------------------------------------

DevResult SerDev::WriteBytes(const void* buffer, uint32_t& length, int timeoutMs) {
  auto h = current();
  const uint32_t wanted = length;
  length = 0;
  if (!h || IsClosed()) return DEV_NOT_OPEN;
  if (h->gone) {
    // Its descriptor may already be let go: nothing is written.
    SetLastError(platform::win_error_from_errno(EIO));
    traceError("WriteBytes(): WriteFile has returned error, GLE()=%i", EIO);
    return DEV_ERROR;
  }
  ClearErrors(*h);
  h->cancelWriteEvent.reset();
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  bool hungUp = false;  // the last wait ended with a hang-up, not with room

  while (length < wanted) {
    ssize_t n = ::write(h->fd.get(), bytes + length, wanted - length);
    if (n > 0) {
      length += static_cast<uint32_t>(n);
      continue;
    }
    int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && hungUp) err = EIO;
    if (err != EAGAIN) {
      SetLastError(platform::win_error_from_errno(err));
      if (gone_errno(err)) h->gone = true;
      traceError("WriteBytes(): WriteFile has returned error, GLE()=%i", err);
      return DEV_ERROR;
    }
    // The driver's queue is full: wait for room, a cancel, the close or the time-out.
    pollfd fds[3] = {{h->fd.get(), POLLOUT, 0}, {h->cancelWriteEvent.fd(), POLLIN, 0}, {h->closedEvent.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 3, platform::remaining_ms(timeoutMs, deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      SetLastError(platform::win_error_from_errno(e));
      traceError("WriteBytes(): Write failed %i, error=%i", rc, e);
      return DEV_ERROR;
    }
    if (rc == 0) {
      traceDetail("WriteBytes(): Wait timeout");
      return DEV_TIMEOUT;
    }
    if ((fds[1].revents | fds[2].revents) & POLLIN) {
      traceDetail("WriteBytes(): Write cancelled");
      return DEV_CANCELLED;
    }
    hungUp = (fds[0].revents & kHangup) != 0;
  }
  return DEV_OK;
}

DevResult SerDev::Write(const void* buffer, uint32_t& length, int timeoutMs) {
  const uint32_t wanted = length;
  uint32_t taken = 0;
  DevResult result = DEV_OK;
  // WriteBytes returns DEV_OK only after taking the whole chunk, so a short count comes with a
  // result that ends the loop.
  while (taken < wanted) {
    uint32_t chunk = wanted - taken;
    result = WriteBytes(static_cast<const uint8_t*>(buffer) + taken, chunk, timeoutMs);
    taken += chunk;
    if (result != DEV_OK) break;
  }
  length = taken;
  return result;
}

}  // namespace devices
