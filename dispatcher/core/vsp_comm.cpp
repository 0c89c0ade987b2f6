#include "dispatcher/core/vsp_comm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "dispatcher/config/log.h"
#include "dispatcher/core/port_settings.h"
#include "dispatcher/core/ser_device.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace {

constexpr uint32_t kAck = 0x06;
// Our own event for the processing thread: the worker has room, take more
// out of the transmit queue (no driver change bit has this value).
constexpr uint32_t kPullTx = 0x40000000u;
constexpr int kChangeRetryMs = 500;
// What the event thread waits for: every change but the drains of the
// receive queue, which our own writes cause block after block. A writer that
// found the queue full still gets its drain (the daemon reports it then).
constexpr uint32_t kChangeInterest = VSP_EVENT_MCL | VSP_EVENT_PURGE_RX | VSP_EVENT_PURGE_TX | VSP_EVENT_DCB_CHANGE |
                                     VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA | VSP_EVENT_OPEN_CLOSE;
constexpr int kMaxReadFailures = 3;
// Between two cancels of an event wait that had not begun yet.
constexpr int kCancelRepeatMs = 5;
// A write waiting for room looks again this often even without the driver's
// "receive queue drained" signal. The driver reports the drain after every
// write that found the queue full, so this is only a safety net; a short one
// would wake the device's reader all the while an application does not read.
constexpr int kRoomRecheckMs = 5000;
// The open count while one application has the port: our back door plus it.
constexpr uint32_t kOpenWithApplication = 2;

const char* add_error_text(uint32_t code) {
  switch (code) {
    case ERROR_INVALID_NAME: return "Port name is invalid";
    case ERROR_ALREADY_EXISTS: return "Non-virtual port already exist";
    case 1011: return "ERROR_CANTOPEN";
    default: return "General error";
  }
}

const char* on_off(int v) { return v ? "" : "!"; }

}  // namespace

// cts_state shows CTS on where no device could say otherwise (before the
// first device, after an unplug); a running device's own CTS wins.
int vsp_cts_value(const VspLineInputs& in) {
  if (in.ctsMode == 1) return 1;
  if (in.ctsShown && !in.running) return 1;
  if (in.ctsMode == 2 && in.running) return 1;
  return in.cts != 0 && in.running ? 1 : 0;
}

// Raw mode with a running worker comes before the modes. Mode 2 copies the CTS result, its mode
// included: dsrMode 2 with ctsMode 1 gives 1 even when the worker is stopped.
int vsp_dsr_value(const VspLineInputs& in) {
  if ((in.rawMode && in.running) || in.dsrMode == 1) return 1;
  if (in.dsrMode == 2) return vsp_cts_value(in);
  if (in.dsrMode == 3) return in.running ? 1 : 0;
  return in.dsr != 0 && in.running ? 1 : 0;
}

vsp_comm::vsp_comm(const std::string& portName)
    : vc_device(portName), roomWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  eventThread_.bind(this, &vsp_comm::event_thread, "VspEventThread[" + name + "]");
  processingThread_.bind(this, &vsp_comm::processing_thread, "VspProcessingThread[" + name + "]");
  repeatingThread_.bind(this, &vsp_comm::repeating_thread, "VspRepeatingThread[" + name + "]");
  // Events still queued when the processing thread ends are ours to free.
  processingThread_.setDiscardHandler([](const ThreadMessage& m) {
    if (m.message == WM_VSP_EVENT) delete reinterpret_cast<VspEvent*>(m.lparam);
  });
  period_ = port_settings().vsp_timer;
}

vsp_comm::~vsp_comm() {
  timer_.cancel();
  // A worker that failed half-way may not have run stop/destroy; the event
  // thread must be cancelled before the threads are joined.
  if (deviceState == kRunning) stop();
  // stop() refuses the started state, so the two threads are ended here and the state is set back
  // to the one destroy() accepts.
  if (deviceState == kStarted) {
    processingThread_.stop(kThreadStopMs);
    repeatingThread_.stop(kThreadStopMs);
    deviceState = kCreated;
  }
  if (deviceState == kCreated) destroy();
}

void vsp_comm::log(int level, const char* format, ...) const {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_write(level, "VSP[%s]: %s", name.c_str(), text);
}

VspLineInputs vsp_comm::line_inputs() const {
  VspLineInputs in{ctsMode_.load(), dsrMode_.load(), false, 0, 0, 0, ctsShown};
  if (worker) {
    in.running = worker->running();
    in.cts = worker->cts.load();
    in.dsr = worker->dsr.load();
    in.rawMode = worker->raw_mode;
  }
  return in;
}

void vsp_comm::set_status_lines(int cts, int dsr) {
  ScopedLock guard(statusLock_);
  uint32_t v = modemStatus_;
  if (cts >= 0) v = cts ? (v | MS_CTS_ON) : (v & ~MS_CTS_ON);
  if (dsr >= 0) v = dsr ? (v | MS_DSR_ON) : (v & ~MS_DSR_ON);
  if (v == modemStatus_) return;
  modemStatus_ = v;
  log(LOG_LEVEL_NOTIFY, "ModemStatusLines change (%sCTS, %sDSR)", on_off(v & MS_CTS_ON), on_off(v & MS_DSR_ON));
  trace.lines(TraceDir::ToApp, ((v & MS_CTS_ON) ? kTraceCts : 0) | ((v & MS_DSR_ON) ? kTraceDsr : 0));
  // While the daemon is away the value is kept; the port gets it when it is back.
  if (!link_.lost()) api_.SetVirtualModemStatusLines(v);
}

int vsp_comm::update_cts() {
  ScopedLock guard(ctsLock_);
  VspLineInputs in = line_inputs();
  int v = vsp_cts_value(in);
  // In modes 2 and 3 DSR does not come from the device's own DSR input, so both lines change in a
  // single driver call.
  if (in.dsrMode == 2) set_status_lines(v, v);
  else if (in.dsrMode == 3) set_status_lines(v, in.running ? 1 : 0);
  else set_status_lines(v, -1);
  return 0;
}

int vsp_comm::update_dsr() {
  ScopedLock guard(dsrLock_);
  set_status_lines(-1, vsp_dsr_value(line_inputs()));
  return 0;
}

int vsp_comm::attach_port(bool report) {
  std::string portName = name;
  if (uint32_t err = api_.AddSerialPort(portName.data())) {
    uint32_t isVirtual = 0;
    uint32_t q = api_.IsVirtualPort(name.c_str(), &isVirtual);
    if (q != 0) {
      if (report)
        log(LOG_LEVEL_ERROR, "The port %s already exist and it has not been created by VSP API", name.c_str());
    } else if (isVirtual) {
      log(LOG_LEVEL_NOTIFY, "Using previously created VSP port %s", name.c_str());
    } else {
      if (report)
        log(LOG_LEVEL_ERROR, "Unable to create VSP %s, error %i [%s]", name.c_str(), static_cast<int>(err),
            add_error_text(err));
      return -2;
    }
  }
  if (uint32_t err = api_.Open(name.c_str())) {
    if (report) log(LOG_LEVEL_ERROR, "Unable to open VSP %s, error %i", name.c_str(), static_cast<int>(err));
    return 1;
  }
  uint32_t lines = 0;
  if (uint32_t err = api_.GetVirtualModemControlLines(&lines)) {
    if (report)
      log(LOG_LEVEL_ERROR, "GetVirtualModemControlLines VSP %s, error %i", name.c_str(), static_cast<int>(err));
    api_.Close();
    return 1;
  }
  modemControl_ = lines;
  open_channel();
  return 0;
}

void vsp_comm::open_channel() {
  int fd = -1;
  uint32_t err = api_.OpenDataChannel(&fd);
  auto channel = err == 0 ? std::make_shared<platform::UniqueFd>(fd) : nullptr;
  // An older daemon has none: the writes go by request, as they always could.
  if (err) log(LOG_LEVEL_DEBUG, "No data channel to VSP %s (error %i): writes go by request", name.c_str(), static_cast<int>(err));
  std::lock_guard<std::mutex> guard(channelLock_);
  channel_ = std::move(channel);
}

void vsp_comm::close_channel() {
  std::lock_guard<std::mutex> guard(channelLock_);
  channel_.reset();
}

std::shared_ptr<platform::UniqueFd> vsp_comm::channel() const {
  std::lock_guard<std::mutex> guard(channelLock_);
  return channel_;
}

int vsp_comm::create() {
  int state = deviceState;
  if (state == kCreated) return 0;
  if (state != kNone) {
    log(LOG_LEVEL_ERROR, "Unable to create device, state 0x%x", state);
    return 1;
  }
  if (int err = attach_port(true)) return err;
  if (int err = eventThread_.start(0)) {
    log(LOG_LEVEL_ERROR, "Unable to start event_thread, GLE = %i", err);
    // The state is still kNone here, so destroy() would return at once and not close the port.
    api_.Close();
    return err;
  }
  // Thread priorities need privileges on Linux and the event thread only
  // waits; its priority stays as it is.
  deviceState = kCreated;
  return 0;
}

int vsp_comm::start() {
  int state = deviceState;
  if (state == kStarted) return 0;
  if (state != kCreated) {
    log(LOG_LEVEL_ERROR, "Unable to start device, state 0x%x", state);
    return 1;
  }
  txDiscard_ = false;
  if (int err = processingThread_.start(1)) {
    log(LOG_LEVEL_ERROR, "Unable to start processing_thread, GLE = %i", err);
    return err;
  }
  if (int err = repeatingThread_.start(1)) {
    log(LOG_LEVEL_ERROR, "Unable to start repeating_thread, GLE = %i", err);
    return err;
  }
  deviceState = kStarted;
  return 0;
}

int vsp_comm::resume() {
  int state = deviceState;
  if (state == kRunning) return 0;
  if (state != kStarted) {
    log(LOG_LEVEL_ERROR, "Unable to resume device, state 0x%x", state);
    return 1;
  }
  if (int err = processingThread_.resume()) log(LOG_LEVEL_ERROR, "Unable to resume ProcessingThread, GLE = %i", err);
  if (int err = repeatingThread_.resume()) log(LOG_LEVEL_ERROR, "Unable to resume RepeatingThread, GLE = %i", err);
  {
    // A read of the transmit queue in flight ends first: its event is then
    // either dropped with the ones before (counted in txHeld_ no more) or
    // delivered in this run.
    std::lock_guard<std::mutex> order(txReadLock_);
    releasing_ = false;
    txHeld_ = 0;  // events of an earlier run were freed unprocessed
    pullPosted_ = false;
    deviceState = kRunning;
  }
  // What the application wrote before is read now: its change events went
  // unprocessed, and a transmit queue that stays full brings no new one.
  txLeft_ = true;
  post_pull();
  GetOpenCount();
  auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_MCL);
  if (ev) {
    ev->lines = modemControl_;
    SendVSPEvent(ev);
  }
  return 0;
}

int vsp_comm::stop() {
  int state = deviceState;
  if (state == kCreated) return 0;
  if (state != kRunning) {
    log(LOG_LEVEL_ERROR, "Unable to stop device, state 0x%x", state);
    return 1;
  }
  set_status_lines(0, 0);
  releasing_ = true;
  txDiscard_ = true;
  room_changed();
  if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_CANCEL)) SendVSPEvent(ev);
  log(LOG_LEVEL_NOTIFY, "Waiting for VspProcessingThread termination");
  if (processingThread_.stop(kThreadStopMs) != 0) log(LOG_LEVEL_ERROR, "Unable to terminate VspProcessingThread");
  else log(LOG_LEVEL_SYSTEM, "VspProcessingThread stopped.");
  log(LOG_LEVEL_NOTIFY, "Waiting for VspRepeatingThread termination");
  if (repeatingThread_.stop(kThreadStopMs) != 0) log(LOG_LEVEL_ERROR, "Unable to terminate VspRepeatingThread");
  else log(LOG_LEVEL_SYSTEM, "VspRepeatingThread stopped.");
  deviceState = kCreated;
  return 0;
}

int vsp_comm::destroy() {
  int state = deviceState;
  if (state == kNone) return 0;
  if (state != kCreated) {
    log(LOG_LEVEL_ERROR, "Unable to destroy device, state 0x%x", state);
    return 1;
  }
  // Data still waiting for the coalescing timer goes out first; a flush the
  // timer thread has begun holds pendingLock_, so this one waits for it and
  // finds nothing left.
  timer_.cancel();
  {
    ScopedLock pendingGuard(pendingLock_);
    ScopedLock writeGuard(writeLock_);
    send_pending(false, true);
  }
  cancel_event_wait();
  log(LOG_LEVEL_NOTIFY, "Waiting for VspEventThread termination");
  if (eventThread_.stop(kThreadStopMs) != 0) log(LOG_LEVEL_ERROR, "Unable to terminate VspEventThread");
  else log(LOG_LEVEL_SYSTEM, "VspEventThread stopped.");
  close_channel();
  if (uint32_t err = api_.Close())
    log(LOG_LEVEL_ERROR, "Unable to close VSP %s, error %i", name.c_str(), static_cast<int>(err));
  uint32_t count = 0;
  if (uint32_t err = api_.GetOpenCount(name.c_str(), &count)) {
    log(LOG_LEVEL_ERROR, "Unable to get open handles count VSP %s, error %i", name.c_str(), static_cast<int>(err));
  } else if (count != 0) {
    log(LOG_LEVEL_WARN, "There are %d open handle(s) to the VSP %s.", static_cast<int>(count), name.c_str());
  } else if (port_settings().delete_vcom_on_shutdown) {
    std::string portName = name;
    if (uint32_t err = api_.DeleteSerialPort(portName.data()))
      log(LOG_LEVEL_ERROR, "Unable to delete VSP %s, error %i", name.c_str(), static_cast<int>(err));
  } else {
    log(LOG_LEVEL_NOTIFY, "Keeping VSP %s in the system", name.c_str());
  }
  deviceState = kNone;
  return 0;
}

void vsp_comm::cancel_event_wait() {
  // The stop event first: a thread between two waits sees it before its
  // next one. A cancel only ends a wait that is pending; the driver says
  // when none was (the cancel bit comes back), and then it is sent again.
  eventThread_.stopEvent().set();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadStopMs);
  while (eventThread_.isRunning() && std::chrono::steady_clock::now() < deadline) {
    uint32_t cancel = VSP_EVENT_CANCEL;
    if (api_.WaitForChanges(&cancel) != 0 || !(cancel & VSP_EVENT_CANCEL)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCancelRepeatMs));
  }
}

// Takes ownership of the event in every case: it is deleted here when it cannot be delivered,
// otherwise by the processing thread or its discard handler.
void vsp_comm::SendVSPEvent(VspEvent* event) {
  if (deviceState != kRunning && event->type != VSP_EVENT_OPEN_CLOSE) {
    delete event;
    return;
  }
  uint32_t id = processingThread_.threadId();
  // Open/close changes before the processing thread exists are read again
  // when it is resumed.
  if (id == 0) {
    delete event;
    return;
  }
  if (int err = post(id, WM_VSP_EVENT, 0, reinterpret_cast<intptr_t>(event))) {
    log(LOG_LEVEL_ERROR, "SendVSPEvent(event %d): Unable to send WM_VSP_EVENT to ProcessingThread (ID=0x%x), GLE=%i",
        static_cast<int>(event->type), id, err);
    delete event;
  }
}

void vsp_comm::GetOpenCount() {
  uint32_t count = 0;
  if (uint32_t err = api_.GetOpenCount(name.c_str(), &count)) {
    log(LOG_LEVEL_ERROR, "GetOpenCount() failed,  error %i", static_cast<int>(err));
    return;
  }
  if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_OPEN_CLOSE)) {
    ev->openCount = count;
    SendVSPEvent(ev);
  }
}

void vsp_comm::read_incoming(uint32_t changeBit) {
  std::lock_guard<std::mutex> order(txReadLock_);
  // Until the port first runs the application's bytes stay in the transmit
  // queue, where the pull at resume finds them (a new run takes what the
  // daemon kept through a restart); taken now, they would go with the events
  // dropped before the port runs. Once its device has left, they are read
  // and go nowhere, so they hold no room that only a delivery gives back.
  const bool running = deviceState == kRunning;
  if (!running && !txDiscard_) {
    txLeft_ = true;
    return;
  }
  const uint64_t generation = link_.generation();
  VSP_BUFFER_STATUS status{};
  if (uint32_t err = api_.GetBufferStatus(&status)) {
    if (err == ERROR_DEVICE_NOT_CONNECTED) {
      note_lost(generation, err);
      return;
    }
    log(LOG_LEVEL_ERROR, "GetBufferStatus failed VSP %s, error %i", name.c_str(), static_cast<int>(err));
    return;
  }
  const uint64_t held = running ? txHeld_.load() + (worker ? worker->to_device_held() : 0) : 0;
  const uint32_t room = held >= kTxHold ? 0 : static_cast<uint32_t>(kTxHold - held);
  uint32_t want = std::min(status.TxQueueUsed, room);
  // What stays behind is pulled once the device has taken enough.
  txLeft_ = want < status.TxQueueUsed;
  if (txLeft_) {
    // The worker may have made room while this looked, before it could see
    // the flag: then the pull is posted here.
    const uint64_t now = txHeld_.load() + (worker ? worker->to_device_held() : 0);
    if (now < held && now < kTxHold) post_pull();
  }
  if (want == 0 && status.TxQueueUsed > 0) return;
  auto* ev = new (std::nothrow) VspEvent(changeBit);
  if (!ev) return;
  if (want > 0) ev->data = new (std::nothrow) uint8_t[want];
  if (!ev->data) want = 0;
  int failures = 0;
  while (ev->length < want && failures < kMaxReadFailures) {
    uint32_t got = 0;
    if (uint32_t err = api_.Read(ev->data + ev->length, want - ev->length, &got)) {
      // The rest went with the daemon; what came is still delivered.
      if (err == ERROR_DEVICE_NOT_CONNECTED) {
        note_lost(generation, err);
        break;
      }
      log(LOG_LEVEL_ERROR, "Read failed VSP %s, error %i", name.c_str(), static_cast<int>(err));
      ++failures;
      continue;
    }
    failures = 0;
    ev->length += got;
  }
  log(LOG_LEVEL_DEBUG, "%s: Incoming data", name.c_str());
  if (running) txHeld_ += ev->length;
  SendVSPEvent(ev);
}

void vsp_comm::device_took() {
  if (txLeft_) post_pull();
}

void vsp_comm::post_pull() {
  if (pullPosted_.exchange(true)) return;
  if (auto* ev = new (std::nothrow) VspEvent(kPullTx)) SendVSPEvent(ev);
  else pullPosted_ = false;
}

void vsp_comm::note_lost(uint64_t generation, uint32_t error) {
  if (link_.lose(generation, vsp_link::Clock::now())) {
    log(LOG_LEVEL_ERROR, "%s", vsp_link_lost_text(name, error).c_str());
    room_changed();
  }
}

bool vsp_comm::reconnect(MessageThread<vsp_comm>& thread) {
  // The daemon lost the port with everything in it; once it is back the port
  // is made and opened as at the first start. Failures of that are said once.
  bool report = true;
  while (!thread.stopEvent().wait(kReconnectMs)) {
    if (api_.Reconnect() != 0) continue;
    if (attach_port(report) != 0) {
      report = false;
      continue;
    }
    // The application's handle went with the daemon (its PTY is gone): the
    // port is down to our back door, whatever the new count says next, and
    // device data waits for an application to open it again.
    appState = kAppClosed;
    room_changed();
    if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_OPEN_CLOSE)) {
      ev->openCount = 1;
      SendVSPEvent(ev);
    }
    vsp_link::Outage outage;
    {
      ScopedLock guard(statusLock_);
      outage = link_.restore(vsp_link::Clock::now());
      if (modemStatus_ != 0) api_.SetVirtualModemStatusLines(modemStatus_);
    }
    log(LOG_LEVEL_SYSTEM, "%s", vsp_link_back_text(name, outage).c_str());
    GetOpenCount();
    if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_MCL)) {
      ev->lines = modemControl_;
      SendVSPEvent(ev);
    }
    return true;
  }
  return false;
}

int vsp_comm::event_thread(MessageThread<vsp_comm>& thread) {
  for (;;) {
    if (thread.stopEvent().is_set()) return 0;
    uint32_t mask = kChangeInterest;
    const uint64_t generation = link_.generation();
    if (uint32_t err = api_.WaitForChanges(&mask)) {
      if (err == ERROR_DEVICE_NOT_CONNECTED) note_lost(generation, err);
      if (link_.lost()) {
        if (!reconnect(thread)) break;
        continue;
      }
      log(LOG_LEVEL_ERROR, "WaitForChanges failed, VSP %s, error %i", name.c_str(), static_cast<int>(err));
      thread.stopEvent().wait(kChangeRetryMs);
      continue;
    }
    if (mask & VSP_EVENT_OPEN_CLOSE) GetOpenCount();
    if (mask & VSP_EVENT_MCL) {
      uint32_t lines = 0;
      if (uint32_t err = api_.GetVirtualModemControlLines(&lines)) {
        log(LOG_LEVEL_ERROR, "GetVirtualModemControlLines failed, VSP %s, error %i", name.c_str(),
            static_cast<int>(err));
        continue;
      }
      modemControl_ = lines;
      if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_MCL)) {
        ev->lines = lines;
        SendVSPEvent(ev);
      }
    }
    if (mask & VSP_EVENT_DCB_CHANGE) {
      log(LOG_LEVEL_NOTIFY, "Event DCB_CHANGE");
      auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_DCB_CHANGE);
      if (ev) {
        if (uint32_t err = api_.GetDcb(&ev->settings)) {
          log(LOG_LEVEL_ERROR, "VSPAPI::GetDcb (), code %d", static_cast<int>(err));
          delete ev;
          continue;
        }
        SendVSPEvent(ev);
      }
    }
    if (mask & (VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA))
      read_incoming(mask & VSP_EVENT_TX_FIRST ? VSP_EVENT_TX_FIRST : VSP_EVENT_TX_DATA);
    if (mask & VSP_EVENT_PURGE_RX) {
      log(LOG_LEVEL_NOTIFY, "VSP_EVENT_PURGE_RX");
      room_changed();  // the purge emptied the receive queue
      if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_PURGE_RX)) SendVSPEvent(ev);
    }
    if (mask & VSP_EVENT_PURGE_TX) {
      log(LOG_LEVEL_NOTIFY, "VSP_EVENT_PURGE_TX");
      if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_PURGE_TX)) SendVSPEvent(ev);
    }
    // The application drained its receive queue: a write waiting for room
    // goes on at once.
    if (mask & VSP_EVENT_RX_EMPTY) room_changed();
    if (mask & VSP_EVENT_CANCEL) break;
  }
  if (auto* ev = new (std::nothrow) VspEvent(VSP_EVENT_CANCEL)) SendVSPEvent(ev);
  return 0;
}

void vsp_comm::process(const VspEvent& ev) {
  switch (ev.type) {
    case VSP_EVENT_OPEN_CLOSE: {
      log(LOG_LEVEL_NOTIFY, "VSP_EVENT_OPEN_CLOSE : NewOpenCount = %d, OpenCount = %d", static_cast<int>(ev.openCount),
          static_cast<int>(openCount_));
      if (ev.openCount > openCount_ && ev.openCount == kOpenWithApplication) {
        appState = kAppOpen;
        trace.opened();
        log(LOG_LEVEL_NOTIFY, "VSP_EVENT_OPEN_CLOSE : Port has been opened");
        if (worker) {
          worker->onPortOpened(name);
          dsrMode_ = worker->keep_dsr;
          ctsMode_ = worker->keep_cts;
          update_cts();
          update_dsr();
        }
      } else if (ev.openCount < openCount_) {
        log(LOG_LEVEL_NOTIFY, "VSP_EVENT_OPEN_CLOSE : Port has been closed");
        appState = kAppClosed;
        trace.closed();
        room_changed();
        if (worker) {
          worker->setRTS();
          worker->onPortClosed(name);
        }
      }
      openCount_ = ev.openCount;
      break;
    }
    case VSP_EVENT_TX_FIRST:
    case VSP_EVENT_TX_DATA:
      trace.data(TraceDir::ToDevice, ev.data, ev.length);
      if (worker && ev.data && ev.length) worker->underlying_onWrite(name, ev.data, ev.length);
      txHeld_ -= ev.length;
      if (txLeft_) read_incoming(VSP_EVENT_TX_DATA);
      break;
    case kPullTx:
      pullPosted_ = false;
      if (txLeft_) read_incoming(VSP_EVENT_TX_DATA);
      break;
    case VSP_EVENT_DCB_CHANGE: {
      static const char* const stop[] = {" 1 stop bit,", " 1.5 stop bits,", " 2 stop bits,"};
      static const char* const parity[] = {" NOPARITY", " ODDPARITY", " EVENPARITY", " MARKPARITY ", " SPACEPARITY"};
      const DCB& d = ev.settings;
      log(LOG_LEVEL_NOTIFY, "DCB Change: BaudRate=%d, ByteSize=%d%s%s", static_cast<int>(d.BaudRate),
          static_cast<int>(d.ByteSize), d.StopBits <= 2 ? stop[d.StopBits] : "invalid stop bit setting,",
          d.Parity <= 4 ? parity[d.Parity] : "invalid parity setting");
      break;
    }
    case VSP_EVENT_PURGE_TX: log(LOG_LEVEL_NOTIFY, "VSP_EVENT_PURGE_TX"); break;
    case VSP_EVENT_PURGE_RX: log(LOG_LEVEL_NOTIFY, "VSP_EVENT_PURGE_RX"); break;
    case VSP_EVENT_MCL: {
      dtr = (modemControl_ & VSP_MCL_DTR) ? 1 : 0;
      rts = (modemControl_ & VSP_MCL_RTS) ? 1 : 0;
      log(LOG_LEVEL_NOTIFY, "Event MCL: %sRTS, %sDTR", on_off(rts), on_off(dtr));
      trace.lines(TraceDir::ToDevice, (rts ? kTraceRts : 0) | (dtr ? kTraceDtr : 0));
      if (worker) worker->setDTR();
      update_dsr();
      if (worker) worker->setRTS();
      break;
    }
    default: break;
  }
}

int vsp_comm::processing_thread(MessageThread<vsp_comm>&) {
  ThreadMessage msg;
  for (;;) {
    int r = get_message(msg);
    if (r == 0) return 0;
    if (r < 0) {
      log_write(LOG_LEVEL_ERROR, "GetMessage returns -1");
      return -1;
    }
    if (msg.message != WM_VSP_EVENT) continue;
    auto* ev = reinterpret_cast<VspEvent*>(msg.lparam);
    if (!ev) {
      log(LOG_LEVEL_ERROR, "empty message");
      continue;
    }
    // Remembered before the event is deleted; a cancel event ends the thread.
    bool last = ev->type == VSP_EVENT_CANCEL;
    process(*ev);
    delete ev;
    if (last) return 0;
  }
}

int vsp_comm::repeating_thread(MessageThread<vsp_comm>& thread) {
  // A timeout refreshes the lines and a set stop event ends the thread. The refresh picks up
  // changes of the worker's running state, on which the line values depend.
  while (!thread.stopEvent().wait(kRefreshMs)) {
    update_cts();
    update_dsr();
  }
  return 0;
}

bool vsp_comm::may_wait_for_room() const {
  return !releasing_ && appState == kAppOpen && !link_.lost() && (!worker || worker->running());
}

void vsp_comm::room_changed() {
  {
    std::lock_guard<std::mutex> guard(roomMutex_);
    ++roomSeq_;
  }
  roomCv_.notify_all();
  uint64_t one = 1;
  if (roomWake_) (void)!::write(roomWake_.get(), &one, sizeof one);
}

bool vsp_comm::wait_for_channel(const platform::UniqueFd& channel) {
  struct pollfd fds[2] = {{channel.get(), POLLOUT, 0}, {roomWake_.get(), POLLIN, 0}};
  if (::poll(fds, 2, kRoomRecheckMs) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(roomWake_.get(), &count, sizeof count);
    // A reason to give up holds for every writer: it is passed on.
    if (!may_wait_for_room()) room_changed();
  }
  return may_wait_for_room();
}

uint32_t vsp_comm::deliver(platform::UniqueFd* channel, const uint8_t* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (!channel) return api_.Write(data, length, written);
  ssize_t n;
  do n = ::send(channel->get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<uint32_t>(n);
    return 0;
  }
  if (errno == EAGAIN) return 0;
  // The daemon closed its end: it went away, or took the port back.
  return ERROR_DEVICE_NOT_CONNECTED;
}

bool vsp_comm::wait_for_room(uint64_t seen) {
  std::unique_lock<std::mutex> guard(roomMutex_);
  roomCv_.wait_for(guard, std::chrono::milliseconds(kRoomRecheckMs),
                   [&] { return roomSeq_ != seen || !may_wait_for_room(); });
  return may_wait_for_room();
}

// The worker has cleared its running flag, which ends the wait.
void vsp_comm::release_writers() { room_changed(); }

uint32_t vsp_comm::port_write(const void* data, uint32_t length, const char* failText, bool waitForRoom,
                              uint32_t* taken) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  const uint64_t generation = link_.generation();
  // While the daemon is away nothing can be delivered: counted, not queued.
  auto dropped_while_away = [&] {
    if (!link_.drop(length - done)) return false;
    add_dropped(length - done);
    return true;
  };
  auto all_gone = [&] {
    if (taken) *taken = length;
    return 0;
  };
  if (dropped_while_away()) return all_gone();
  const std::shared_ptr<platform::UniqueFd> channel = this->channel();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(roomMutex_);
      seen = roomSeq_;
    }
    uint32_t written = 0;
    uint32_t err = deliver(channel.get(), bytes + done, length - done, &written);
    if (err != 0) {
      if (err == ERROR_DEVICE_NOT_CONNECTED) note_lost(generation, err);
      if (dropped_while_away()) return all_gone();
      log(LOG_LEVEL_ERROR, failText, name.c_str(), static_cast<int>(err));
      add_dropped(length - done);
      all_gone();
      return err;
    }
    done += std::min(written, length - done);
    if (done == length) break;
    // The application's receive queue is full. While the application has
    // the port open the data waits for it, and so does the device behind
    // this thread: its read pauses and its own buffers fill, as with a real
    // port. Only a close, a stop or a lost daemon ends the wait.
    if (!waitForRoom || !(channel ? wait_for_channel(*channel) : wait_for_room(seen))) break;
  }
  if (taken) {
    *taken = done;
    return 0;
  }
  if (done < length) {
    uint32_t lost = length - done;
    add_dropped(lost);
    if (!dropping_.exchange(true))
      log(LOG_LEVEL_WARN, "Receive queue of %s full, %u byte(s) dropped", name.c_str(), lost);
  } else {
    dropping_ = false;
  }
  return 0;
}

int vsp_comm::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  if (appState != kAppOpen) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (period_ <= 0) {
    // Straight to the port: no copy of the block.
    if (length > 0) port_write(bytes, length, "Write failed VSP %s, error %i", true);
    written = length;
    return 0;
  }
  std::string buffer;
  try {
    buffer.assign(reinterpret_cast<const char*>(bytes), length);
  } catch (const std::bad_alloc&) {
    log(LOG_LEVEL_ERROR, "Write: Unable allocate send_buf");
    return -1;
  }
  if (!buffer.empty() && static_cast<uint8_t>(buffer[0]) == kAck) {
    ScopedLock guard(writeLock_);
    if (port_write(buffer.data(), 1, "Write ACK failed VSP %s, error %i", true) == 0) buffer.erase(0, 1);
  }
  if (buffer.empty()) {
    written = length;
    return 0;
  }
  {
    ScopedLock guard(pendingLock_);
    pending_ += buffer;
    if (pending_.size() >= kPendingCap) {
      // More than a coalescing is for: it goes out from this thread, which
      // may wait for the application as an uncoalesced write does.
      ScopedLock writeGuard(writeLock_);
      send_pending(true, false);
    } else {
      timer_.arm(static_cast<uint32_t>(period_), &vsp_comm::flush, this);
    }
  }
  written = length;
  return 0;
}

uint32_t vsp_comm::write_now(const void* data, uint32_t length) {
  // The coalescing timer keeps its own order: its blocks go through write().
  if (appState != kAppOpen || period_ > 0 || length == 0) return 0;
  uint32_t taken = 0;
  port_write(data, length, "Write failed VSP %s, error %i", false, &taken);
  return taken;
}

void vsp_comm::flush(void* self) {
  auto* me = static_cast<vsp_comm*>(self);
  // The timer thread is everyone's: it never waits here. A writer holding
  // the bytes sends them itself; an ACK going out leaves them for a period.
  ScopedTryLock pendingGuard(me->pendingLock_);
  if (!pendingGuard.locked()) return;
  ScopedTryLock writeGuard(me->writeLock_);
  if (!writeGuard.locked()) {
    // A stopping port's last bytes go out with its destroy.
    if (me->may_wait_for_room()) me->timer_.arm(static_cast<uint32_t>(me->period_), &vsp_comm::flush, me);
    return;
  }
  me->send_pending(false, false);
}

void vsp_comm::send_pending(bool wait, bool final) {
  if (pending_.empty()) return;
  log(LOG_LEVEL_NOTIFY, "VSP TIMER: Writing %i bytes to VSP %s", static_cast<int>(pending_.size()), name.c_str());
  uint32_t taken = 0;
  port_write(pending_.data(), static_cast<uint32_t>(pending_.size()), "VSP TIMER: Write failed VSP %s, error %i", wait,
             &taken);
  pending_.erase(0, taken);
  if (pending_.empty()) return;
  // The receive queue is full: while the application has the port open the
  // rest waits for another period instead of being dropped.
  if (!final && may_wait_for_room()) {
    timer_.arm(static_cast<uint32_t>(period_), &vsp_comm::flush, this);
    return;
  }
  const auto lost = static_cast<uint32_t>(pending_.size());
  add_dropped(lost);
  log(LOG_LEVEL_WARN, "Receive queue of %s full, %u byte(s) dropped", name.c_str(), lost);
  pending_.clear();
}

void vsp_message_callback(const char* text) { log_write(LOG_LEVEL_DEBUG, "VSP Framework: %s", text ? text : ""); }

// Returns 0, or an error code when the registry or its list of serial ports cannot be opened. The
// start and end lines are logged on the first call only.
int InitApplication(void*) {
  static std::atomic<bool> first{true};
  const bool announce = first.exchange(false);
  if (announce) log_write(LOG_LEVEL_NOTIFY, "VSP : InitApplication()");
  static constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
  static constexpr const char* kEnum = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";
  std::string why;
  auto reg = platform::RegistryStore::open_default(&why);
  if (!reg) return static_cast<int>(ERROR_GEN_FAILURE);
  if (uint32_t err = reg->open_key(kSerialComm)) return static_cast<int>(err);
  log_write(LOG_LEVEL_NOTIFY, "VSP : EnumerateCommPorts()");
  {
    cVspApi api;
    for (uint32_t i = 0;; ++i) {
      platform::RegValue value;
      uint32_t err = reg->enum_value(kSerialComm, i, &value);
      // An entry reported with ERROR_MORE_DATA is still processed; other errors, the end of the
      // list included, finish the loop.
      if (err != 0 && err != ERROR_MORE_DATA) break;
      log_write(LOG_LEVEL_NOTIFY, "VSP : Port Name %s", value.name.c_str());
      uint32_t isVirtual = 0;
      uint32_t q = api.IsVirtualPort(value.str.c_str(), &isVirtual);
      if (q == ERROR_DEVICE_NOT_CONNECTED) {
        log_write(LOG_LEVEL_NOTIFY, "VSP : - VSP framework is closing");
        // _exit() runs no exit handlers or static destructors, so the log is closed by hand first.
        log_close();
        ::_exit(0);
      }
      if (q != 0) continue;
      if (!isVirtual) {
        log_write(LOG_LEVEL_NOTIFY, "VSP : Physical Port");
        continue;
      }
      log_write(LOG_LEVEL_NOTIFY, "VSP : Virtual Port");
      uint32_t version = 0;
      // Versions are in hundredths: 400 is 4.00, and a 350 would be reported as 3.50 and left
      // unregistered. If the version cannot be read, the port is registered all the same.
      if (api.DriverVersion(&version) == 0 && version != 400) {
        char versionText[64];
        std::snprintf(versionText, sizeof versionText, ", (VSP Version: %02.2f)", version / 100.0);
        char text[512];
        std::snprintf(text, sizeof text,
                      "Virtual Serial Port '%s' is of version %s which is not compatible with Halmend.exe.\n"
                      "Remove the prior VSP versions.",
                      value.str.c_str(), versionText);
        log_write(LOG_LEVEL_ERROR, "VSP Version Error: %s", text);
        continue;
      }
      if (reg->open_key(kEnum) != 0) continue;
      bool found = false;
      std::string sub;
      for (uint32_t k = 0; reg->enum_subkey(kEnum, k, &sub) == 0; ++k)
        if (sub == value.str) found = true;
      // Created only when missing, so repeated calls leave existing entries alone.
      if (!found) reg->create_key(std::string(kEnum) + "\\" + value.str);
    }
    log_write(LOG_LEVEL_NOTIFY, "VSP : EnumerateCommPorts() Done");
  }
  if (announce) log_write(LOG_LEVEL_NOTIFY, "VSP : InitApplication() Done");
  return 0;
}
