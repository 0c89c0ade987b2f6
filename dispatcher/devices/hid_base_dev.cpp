#include "dispatcher/devices/hid_base_dev.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/event.h"
#include "platform/hidraw.h"
#include "platform/win_errno.h"

namespace devices {

// Everything an open device owns. Calls that are running hold it too, so a
// CloseDevice on another thread never pulls the node or an event from under
// them: the node is closed when the last of them has left.
struct HidBaseDev::Handle {
  platform::HidrawFile file;
  platform::Event cancelWriteEvent{true};
  platform::Event cancelReadEvent{true};
  platform::Event fakeReadEvent{false};
  platform::Event fakeDoneEvent{false};
  platform::Event closedEvent{true};  // set by CloseDevice: waiting calls leave

  std::mutex fakeLock;                // guards fakeData/fakeLength
  const uint8_t* fakeData = nullptr;  // bytes handed in by FakeRead, until taken
  uint32_t fakeLength = 0;

  // The node has gone (unplugged). Said once per direction and open, so a
  // read loop that keeps trying does not flood the log.
  std::atomic<bool> gone{false};
  std::atomic<bool> readGoneTraced{false};
  std::atomic<bool> writeGoneTraced{false};

  bool eventsValid() const {
    return cancelWriteEvent.valid() && cancelReadEvent.valid() && fakeReadEvent.valid() &&
           fakeDoneEvent.valid() && closedEvent.valid();
  }
  int eventsError() const {
    for (const platform::Event* e : {&cancelWriteEvent, &cancelReadEvent, &fakeReadEvent, &fakeDoneEvent, &closedEvent})
      if (!e->valid()) return e->error();
    return 0;
  }
};

namespace {

using Clock = std::chrono::steady_clock;


bool node_gone_errno(int err) { return err == ENODEV || err == EIO || err == ENXIO || err == ESHUTDOWN; }

constexpr short kHangup = POLLHUP | POLLERR | POLLNVAL;

const HidBaseDev& refuse_open(const HidBaseDev& other) {
  if (other.HasHandle()) throw std::runtime_error("Unable to copy active handle");
  return other;
}

}  // namespace

HidBaseDev::HidBaseDev(const std::string& address, const std::string& traceName) : BaseDev(address, traceName) {}

HidBaseDev::HidBaseDev(const HidDeviceInfo& record)
    : BaseDev(record.devicePath, record.IdText()), info(record) {}

HidBaseDev::HidBaseDev(const HidBaseDev& other) : BaseDev(refuse_open(other)), info(other.info) {}

HidBaseDev& HidBaseDev::operator=(const HidBaseDev& other) {
  if (this == &other) return *this;
  refuse_open(other);
  HidBaseDev::CloseDevice();
  BaseDev::operator=(other);
  info = other.info;
  return *this;
}

HidBaseDev::~HidBaseDev() { HidBaseDev::CloseDevice(); }

std::shared_ptr<HidBaseDev::Handle> HidBaseDev::current() const {
  std::lock_guard<std::mutex> guard(handleLock_);
  return handle_;
}

bool HidBaseDev::HasHandle() const { return current() != nullptr; }

DevResult HidBaseDev::OpenDevice() {
  errno = 0;
  if (info.ReadFromPath(GetAddress()) != 0) {
    traceError("Unable to get attributes");
    return DEV_ERROR;
  }
  setTraceName(info.IdText());

  auto h = std::make_shared<Handle>();
  if (!h->eventsValid()) {
    uint32_t code = SetLastError(platform::win_error_from_errno(h->eventsError()));
    traceError("OpenDevice() : Unable to create events. Error %u", code);
    return DEV_ERROR;
  }
  if (int err = h->file.open(GetAddress())) {
    SetLastError(platform::win_error_from_errno(err));
    return DEV_ERROR;
  }
  h->file.set_framing({info.numberedReports});

  std::shared_ptr<Handle> old;
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    old = std::exchange(handle_, h);
  }
  if (old) old->closedEvent.set();
  return BaseDev::OpenDevice();
}

DevResult HidBaseDev::CloseDevice() {
  std::shared_ptr<Handle> old;
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    old = std::move(handle_);
  }
  if (old) old->closedEvent.set();
  return BaseDev::CloseDevice();
}

DevResult HidBaseDev::Purge() { return HasHandle() ? DEV_OK : DEV_NOT_OPEN; }

DevResult HidBaseDev::CancelRead() {
  auto h = current();
  if (!h) return DEV_NOT_OPEN;
  h->cancelReadEvent.set();
  return DEV_OK;
}

DevResult HidBaseDev::CancelWrite() {
  auto h = current();
  if (!h) return DEV_NOT_OPEN;
  h->cancelWriteEvent.set();
  return DEV_OK;
}

DevResult HidBaseDev::ReadChunk(uint8_t* buffer, uint32_t length, int timeoutMs) {
  auto h = current();
  if (!h || IsClosed()) return DEV_NOT_OPEN;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

  // A cancel made while no read was waiting is forgotten.
  h->cancelReadEvent.reset();
  std::memset(buffer, 0, length);
  uint32_t done = 0;
  DevResult result = DEV_OK;

  auto device_gone = [&] {
    h->gone = true;
    if (!h->readGoneTraced.exchange(true)) traceWarning("ReadChunk() : Device not connected");
  };

  while (result == DEV_OK && done < length) {
    // Take a report if one is there. A node that has gone counts as a read
    // that never completes: only a cancel, fake bytes or the time-out end it.
    if (!h->gone) {
      ssize_t n = h->file.read_report(buffer + done, length - done);
      if (n > 0) {
        // One report fills the chunk; a shorter one keeps zeros at its end.
        done = length;
        break;
      }
      int err = n == 0 ? EAGAIN : static_cast<int>(-n);
      if (node_gone_errno(err)) {
        device_gone();
      } else if (err != EAGAIN) {
        uint32_t code = SetLastError(platform::win_error_from_errno(err));
        traceError("ReadChunk() : Read error: %u", code);
        result = DEV_ERROR;
        break;
      }
    }

    // Wait for the node, a cancel, fake bytes, a close or the time-out.
    pollfd fds[4] = {{h->cancelReadEvent.fd(), POLLIN, 0},
                     {h->closedEvent.fd(), POLLIN, 0},
                     {h->fakeReadEvent.fd(), POLLIN, 0},
                     {h->file.fd(), POLLIN, 0}};
    const nfds_t count = h->gone ? 3 : 4;
    int rc = ::poll(fds, count, platform::remaining_ms(timeoutMs, deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      uint32_t code = SetLastError(platform::win_error_from_errno(errno));
      traceError("ReadChunk() : Read failed, error %u", code);
      result = DEV_ERROR;
    } else if (rc == 0) {
      traceDetail("ReadChunk() : Read timeout");
      result = DEV_TIMEOUT;
    } else if (count == 4 && (fds[3].revents & POLLIN)) {
      continue;  // completed: take it above
    } else if (count == 4 && (fds[3].revents & kHangup)) {
      // Unplugged under a waiting read: it fails; later reads just wait.
      device_gone();
      result = DEV_ERROR;
    } else if ((fds[0].revents | fds[1].revents) & POLLIN) {
      traceDetail("ReadChunk() : Read cancelled");
      result = DEV_CANCELLED;
    } else if ((fds[2].revents & POLLIN) && h->fakeReadEvent.wait(0)) {
      std::lock_guard<std::mutex> guard(h->fakeLock);
      if (h->fakeData) {
        traceDetail("ReadChunk() : Fake read %u bytes", h->fakeLength);
        const uint32_t room = length - done;
        const uint32_t take = std::min(h->fakeLength, room);
        if (take < h->fakeLength)
          traceWarning("ReadChunk() : Fake read of %u bytes, room for %u: the rest is dropped", h->fakeLength, room);
        std::memcpy(buffer + done, h->fakeData, take);
        done += take;
        h->fakeData = nullptr;
        h->fakeLength = 0;
        h->fakeDoneEvent.set();
      }
    }
  }
  return result;
}

DevResult HidBaseDev::WriteChunk(const uint8_t* buffer, uint32_t length, int timeoutMs) {
  auto h = current();
  if (!h || IsClosed()) return DEV_NOT_OPEN;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

  h->cancelWriteEvent.reset();
  bool wokeWritable = false;  // the last wait ended because the node said "writable"
  for (;;) {
    ssize_t n = h->file.write_report(buffer, length);
    if (n >= 0) return DEV_OK;
    const int err = static_cast<int>(-n);
    if (err != EAGAIN) {
      uint32_t code = SetLastError(platform::win_error_from_errno(err));
      traceError("WriteChunk() : WriteChunk error: %u", code);
      return DEV_ERROR;
    }

    // Busy: wait for room, a cancel, a close or the time-out. A node that
    // says "writable" and then refuses again is given a short pause, so a
    // wrong poll answer cannot spin this loop.
    pollfd fds[3] = {{h->cancelWriteEvent.fd(), POLLIN, 0},
                     {h->closedEvent.fd(), POLLIN, 0},
                     {h->file.fd(), POLLOUT, 0}};
    int wait = platform::remaining_ms(timeoutMs, deadline);
    nfds_t count = 3;
    if (wokeWritable) {
      count = 2;
      wait = wait < 0 ? 10 : std::min(wait, 10);
    }
    int rc = ::poll(fds, count, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      uint32_t code = SetLastError(platform::win_error_from_errno(errno));
      traceDetail("WriteChunk() : Write failed, error %u", code);
      return DEV_ERROR;
    }
    if ((fds[0].revents | fds[1].revents) & POLLIN) {
      traceDetail("WriteChunk() : Write cancelled");
      return DEV_CANCELLED;
    }
    if (rc == 0) {
      if (wokeWritable && platform::remaining_ms(timeoutMs, deadline) != 0) {
        wokeWritable = false;  // pause over: try again
        continue;
      }
      traceDetail("WriteChunk() : Write timeout");
      return DEV_TIMEOUT;
    }
    if (fds[2].revents & kHangup) {
      h->gone = true;
      if (!h->writeGoneTraced.exchange(true)) traceWarning("WriteChunk() : Device not connected");
      return DEV_ERROR;
    }
    wokeWritable = (fds[2].revents & POLLOUT) != 0;
  }
}

DevResult HidBaseDev::FakeRead(const void* data, uint32_t length) {
  auto h = current();
  if (!h) return DEV_NOT_OPEN;
  {
    std::lock_guard<std::mutex> guard(h->fakeLock);
    h->fakeDoneEvent.reset();
    h->fakeData = static_cast<const uint8_t*>(data);
    h->fakeLength = length;
  }
  h->fakeReadEvent.set();
  int which = platform::wait_any({&h->fakeDoneEvent, &h->closedEvent}, -1);
  if (which == 0) return DEV_OK;
  // Closed before a read took the bytes: take them back, unless a read got
  // them in the meantime.
  std::lock_guard<std::mutex> guard(h->fakeLock);
  bool taken = h->fakeData == nullptr;
  h->fakeData = nullptr;
  h->fakeLength = 0;
  return taken ? DEV_OK : DEV_NOT_OPEN;
}

}  // namespace devices
