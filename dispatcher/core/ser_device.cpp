#include "dispatcher/core/ser_device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/device_factory.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/core/port_settings.h"
#include "dispatcher/translators/translator_config.h"
#include "platform/message_queue.h"
#include "platform/winerror.h"

namespace {

constexpr int kThreadStopMs = 5000;
constexpr int kLinesSettleMs = 100;
constexpr int kStopLineWriteMs = 500;  // most a line change at the stop waits for the device
// A device that keeps failing is read again after a pause that doubles from
// kFirstPauseMs up to kMaxPauseMs, so a broken device costs no CPU.
constexpr int kErrorsBeforePause = 3;
constexpr int kFirstPauseMs = 10;
constexpr int kMaxPauseMs = 1000;

// A full HidDataThread queue is retried every kQueueFullPauseMs.
constexpr int kQueueFullPauseMs = 5;

// Atomic because packages are built on several threads; the pre-increment makes the first serial
// 1.
std::atomic<uint32_t> g_packageSerial{0};

// Accepts these three spellings and nothing else: "On" counts as off here, while line_state() in
// read_line_keys() ignores case.
bool exact_on(const std::string& v) { return v == "ON" || v == "on" || v == "1"; }

const char* system_error_text(int code) { return std::strerror(code); }

}  // namespace

// Copies the bytes, so the caller may reuse its buffer at once. Null bytes give an empty package
// whatever the size says.
DataPackage::DataPackage(const std::string& port, const void* bytes, size_t size, uint32_t packageFlags)
    : name(port.substr(0, kMaxName)),
      data(bytes ? std::string(static_cast<const char*>(bytes), size) : std::string()),
      serial(++g_packageSerial),
      flags(packageFlags) {}

// Makes data readable for the log: control bytes and those from 0x7F up become hex. With mask set,
// "A5" followed by a carriage return becomes "Ax<0D>".
std::string printable(const std::string& data, bool mask) {
  std::string out;
  out.reserve(data.size());
  // Unsigned, so that byte 0xFF prints as <FF> and not as a sign-extended negative number.
  for (unsigned char c : data) {
    if (mask && c >= '0' && c <= '9') {
      out += 'x';
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Combines all endpoints into one line value: raised when one of them raises it, subject to the
// rules below. Without endpoints openState stays 6, and the result is 0 unless uaKeyboard applies.
int compute_line(const LineRules& rules, const std::vector<EndpointLines>& endpoints, bool useDtr) {
  int openState = 6;
  int any = 0;
  for (const EndpointLines& e : endpoints) {
    openState &= e.appState;
    if (useDtr ? e.dtr : e.rts) any = 1;
  }
  // Tested before uaKeyboard, so it wins when both are set; appState then plays no part.
  if (rules.uaSpecial) return any ? 1 : 0;
  if (rules.uaKeyboard) return 1;
  // The AND keeps value 4 when every endpoint has it. States 2 and 4 combine to 0 and let the line
  // through; a single endpoint in state 4 gives 4 and holds the line at 0.
  bool inUse = openState == 2 || openState == 0;
  return inUse ? any : 0;
}

// States 1 and 2 force the line and bypass even the UA rules; state 3 makes RTS follow the
// endpoints' DTR.
int device_rts(const LineRules& rules, const std::vector<EndpointLines>& endpoints) {
  switch (rules.devRtsState) {
    case 1: return 1;
    case 2: return 0;
    case 3: return compute_line(rules, endpoints, true);
    default: return compute_line(rules, endpoints, false);
  }
}

int device_dtr(const LineRules& rules, const std::vector<EndpointLines>& endpoints) {
  switch (rules.devDtrState) {
    case 1: return 1;
    case 2: return 0;
    default: return compute_line(rules, endpoints, true);
  }
}

ser_device::ser_device(const std::string& path, const std::vector<std::string>& names, int idx)
    : index(idx), portNames(names), devicePath(path) {
  hidThread.bind(this, &ser_device::read_device, "HidThread");
  hidDataThread.bind(this, &ser_device::handle_hid_data, "HidDataThread");
  vserialDataThread.bind(this, &ser_device::handle_vserial_data, "VSerialDataThread");
  timerThread.bind(this, &ser_device::handle_timer, "TimerThread");
  // Device and plug-in data left in the queue when HidDataThread ends never
  // reached the endpoint.
  hidDataThread.setDiscardHandler([this](const ThreadMessage& m) {
    if (m.message != WM_HID_DATA_MSG && m.message != WM_VSERIAL_DATA_MSG) return;
    auto* p = reinterpret_cast<DataPackage*>(m.lparam);
    if (!p) return;
    if (m.message == WM_HID_DATA_MSG) {
      drop_to_app(p->name, p->data.size());
      if (p->held) to_app_done(p->data.size(), p->blocks);
      if (p->flags == DataPackage::kFromPlugin) from_plugin_done(p->data.size());
    }
    delete p;
  });
  // Application data left in the queue when VSerialDataThread ends never
  // reached the device.
  vserialDataThread.setDiscardHandler([this](const ThreadMessage& m) {
    if (m.message != WM_VSERIAL_DATA_MSG) return;
    auto* p = reinterpret_cast<DataPackage*>(m.lparam);
    if (!p) return;
    if (p->held) toDeviceHeld_ -= p->data.size();
    drop_to_device(*p, p->data.size());
    delete p;
  });
  if (port_settings().dev_type == "usbkeyboard") {
    baudRate = 9600;
    byteSize = 7;
    parity = 2;
    stopBits = 0;
  }
}

// The workers use the endpoints and the device that close() frees, so stop() goes first.
ser_device::~ser_device() {
  if (running_) stop();
  close();
}

std::string ser_device::traceName() const { return device ? device->traceName() : name; }

// Text beyond 1023 characters is cut, not overrun.
void ser_device::trace(int level, const char* format, ...) const {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_write(level, "%s: %s", traceName().c_str(), text);
}

// Every dev_type other than "usbkeyboard", a misspelled one included, counts as serial.
bool ser_device::usbserial() const { return port_settings().dev_type != "usbkeyboard"; }

uint64_t ser_device::dropped_bytes() const {
  uint64_t n = 0;
  for (const auto& e : endpoints) n += e->dropped_bytes();
  n += device_dropped_bytes();
  return n;
}

// Reads the keys from the section named after the port's index; missing or unknown words leave the
// numeric line modes at 0.
void ser_device::read_line_keys() {
  const c_config& cfg = config();
  const std::string s = std::to_string(index);
  init_cts = exact_on(cfg.get_string(s, "init_cts"));
  cts_state = exact_on(cfg.get_string(s, "cts_state"));
  std::string v = cfg.get_string(s, "keep_dsr");
  keep_dsr = exact_on(v) ? 1 : text::to_lower(v) == "cts" ? 2 : text::to_lower(v) == "device" ? 3 : 0;
  v = cfg.get_string(s, "keep_cts");
  // "device" is 2 here but 3 for keep_dsr, so the two settings can't share a comparison.
  keep_cts = exact_on(v) ? 1 : text::to_lower(v) == "device" ? 2 : 0;
  // Returns the codes that device_rts() and device_dtr() switch on: 1 forced on, 2 forced off, 3
  // follow DTR, 0 computed. For the DTR key the word "dtr" yields 0, which follows DTR anyway.
  auto line_state = [&](const std::string& key, bool dtrAllowed) {
    std::string value = cfg.get_string(s, key);
    std::string low = text::to_lower(value);
    if (low == "on" || value == "1") return 1;
    if (low == "off" || value == "0") return 2;
    if (dtrAllowed && low == "dtr") return 3;
    return 0;
  };
  dev_rts_state = line_state("dev_rts_state", true);
  dev_dtr_state = line_state("dev_dtr_state", false);
  UA_SPECIAL = exact_on(cfg.get_string(s, "UA_SPECIAL"));
  UA_KEYBOARD = exact_on(cfg.get_string(s, "UA_KEYBOARD"));
  raw_mode = exact_on(cfg.get_string(s, "raw_mode"));
  signal_timer = cfg.get_int(s, "signal_timer");
  // A negative period means no timer, just like 0, and never reaches the wait in handle_timer().
  if (signal_timer < 0) signal_timer = 0;
  // The port's own key wins over the service-wide one, which itself defaults to false.
  cte_mode = cfg.get_bool(s, "cte_mode", cfg.get_bool(kServiceSection, "cte_mode", false));
  pci_compliance = cfg.get_int(kServiceSection, "pci_compliance");
}

int ser_device::configure() {
  const c_config& cfg = config();
  const std::string section = std::to_string(index);
  if (!device) {
    device = create_port_device(*this, cfg, section);
    if (!device) return -2;
  }
  plugin.set_owner(traceName());
  std::string pluginFile = cfg.get_string(section, "plugin");
  if (!pluginFile.empty()) plugin.setup(pluginFile);
  read_line_keys();
  translator = translators::make_port_translator(cfg, section);
  if (init_cts) cts = 0x10;
  int result = 0;
  for (auto& e : endpoints) {
    port_table().add(e->name, this);
    trace(LOG_LEVEL_SYSTEM, "Creating VSP port %s", e->name.c_str());
    if (cts_state) e->ctsShown = 1;
  }
  for (auto& e : endpoints) result |= e->create();
  if (result != 0) {
    trace(LOG_LEVEL_ERROR, "Unable to crearte virtual serial port");
    return -1;
  }
  for (auto& e : endpoints) trace(LOG_LEVEL_SYSTEM, "Virtual Serial port %s created", e->name.c_str());
  // cts_state: CTS on from the port's creation, before any device runs it.
  if (cts_state)
    for (auto& e : endpoints) e->update_cts();
  plugin.init(cfg.get_string(section, "plugin_args"));
  return 0;
}

int ser_device::start() {
  if (device && device->IsClosed()) {
    device->SetAddress(devicePath);
    if (device->OpenDevice() != devices::DEV_OK) {
      trace(LOG_LEVEL_ERROR, "Error opening device");
      return 1;
    }
  }
  trace(LOG_LEVEL_SYSTEM, "Starting worker threads...");
  const std::string tn = traceName();
  readErrors_ = 0;
  toAppHeld_ = 0;  // fresh queues
  toAppBlocks_ = 0;
  toDeviceHeld_ = 0;
  if (device) device->LimitLineWrites(-1);
  if (int r = hidThread.start(1, "HidThread[" + tn + "]")) trace(LOG_LEVEL_ERROR, "Unable to start HidThread, GLE = %i", r);
  if (int r = hidDataThread.start(1, "HidDataThread[" + tn + "]"))
    trace(LOG_LEVEL_ERROR, "Unable to start HidDataThread, GLE = %i", r);
  if (int r = vserialDataThread.start(1, "VSerialDataThread[" + tn + "]"))
    trace(LOG_LEVEL_ERROR, "Unable to start VSerialDataThread, GLE = %i", r);
  if (signal_timer != 0) {
    if (int r = timerThread.start(1, "TimerThread[" + tn + "]"))
      trace(LOG_LEVEL_ERROR, "Unable to start TimerThread, GLE = %i", r);
  }
  int result = 0;
  for (auto& e : endpoints) result |= e->start();
  if (result != 0) {
    trace(LOG_LEVEL_ERROR, "Unable to start virtual serial port");
    return -1;
  }
  running_ = true;
  if (device && direct_path() && endpoints.size() == 1)
    device->SetDirectSink([this](const uint8_t* data, size_t length) { return deliver_now(data, length); });
  trace(LOG_LEVEL_SYSTEM, "Resuming worker threads...");
  hidThread.resume();
  hidDataThread.resume();
  vserialDataThread.resume();
  if (signal_timer != 0) timerThread.resume();
  for (auto& e : endpoints) e->resume();
  setRTS();
  trace(LOG_LEVEL_NOTIFY, ">>>>>>>>>>>>> %d %d ", device ? device->GetDSR() : 0, device ? device->GetCTS() : 0);
  for (auto& e : endpoints) plugin.OnEvent(e->name, 2, computeRTS(), 0);
  return 0;
}

void ser_device::stop() {
  running_ = false;
  if (device) device->SetDirectSink(nullptr);
  wake_reader();
  for (auto& e : endpoints) e->release_writers();
  trace(LOG_LEVEL_NOTIFY, "Stopping device");
  if (device && device->IsOpen()) {
    // The lines go down if the device takes them soon; a stalled one must
    // not hold up the stop.
    device->LimitLineWrites(kStopLineWriteMs);
    write_device(nullptr, 0, 0, 0);
    // Lets the adapter take the lines down before the handle goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLinesSettleMs));
    device->CancelRead();
    device->CancelWrite();
    device->CloseDevice();
    set_device_path("<wrong path>");
  }
  auto stop_thread = [&](MessageThread<ser_device>& t, const char* what) {
    trace(LOG_LEVEL_NOTIFY, "Waiting for %s termination", what);
    if (t.stop(kThreadStopMs) != 0) trace(LOG_LEVEL_ERROR, "Unable to terminate %s", what);
    else trace(LOG_LEVEL_SYSTEM, "%s stopped.", what);
  };
  if (signal_timer != 0) stop_thread(timerThread, "TimerThread");
  stop_thread(hidDataThread, "HidDataThread");
  stop_thread(vserialDataThread, "VSerialDataThread");
  for (auto& e : endpoints) e->stop();
  stop_thread(hidThread, "HidThread");
  if (uint64_t n = stopDropped_.exchange(0))
    trace(LOG_LEVEL_WARN, "Stopped with %llu bytes of application data not written to the device: dropped",
          static_cast<unsigned long long>(n));
}

void ser_device::close() {
  if (device && device->IsOpen()) {
    trace(LOG_LEVEL_SYSTEM, "Closing physical device");
    device->CancelRead();
    device->CancelWrite();
    device->CloseDevice();
    set_device_path("<wrong path>");
  }
  for (auto& e : endpoints) e->destroy();
  endpoints.clear();
  // Has to happen while the pointer is still valid, hence before the reset.
  if (device) forget_replay_device(device.get());
  device.reset();
}

// Stores the device's CTS and DSR as they are when the package is built; without a device both are
// 0.
void ser_device::fill_lines(DataPackage& p) {
  p.cts = device && device->GetCTS() ? 1 : 0;
  p.dsr = device && device->GetDSR() ? 1 : 0;
}

// On 0 the receiver owns p and the caller must not touch it again; on an error p is still the
// caller's to delete.
int ser_device::post_package(MessageThread<ser_device>& to, uint32_t message, DataPackage* p) {
  return post(to.threadId(), message, 0, reinterpret_cast<intptr_t>(p));
}

int ser_device::read_device(MessageThread<ser_device>& thread) {
  if (!device) return 0;
  const uint32_t capacity = std::max<uint32_t>(1, std::min<uint32_t>(device->ReadCapacity(), kBurstCap));
  std::vector<uint8_t> buffer(capacity);
  int failures = 0;
  int pauseMs = kFirstPauseMs;
  for (;;) {
    // A stopping worker reads no more: what it read could no longer go anywhere.
    if (thread.stopEvent().is_set() || !running_) return 0;
    uint32_t length = capacity;
    devices::DevResult r = device->Read(buffer.data(), length, -1);
    if (r & (devices::DEV_CANCELLED | devices::DEV_ABANDONED)) return 0;
    // The device's own wait ran out (a framing COM port waits 200 ms at a
    // time, whatever it is asked): nothing failed.
    if (r == devices::DEV_TIMEOUT) continue;
    // The stop closed the device under the read: not a device failure.
    if ((r & devices::DEV_NOT_OPEN) && !running_) return 0;
    if (r != devices::DEV_OK) {
      readErrors_.fetch_add(1);
      if (++failures < kErrorsBeforePause) continue;
      if (failures == kErrorsBeforePause)
        trace(LOG_LEVEL_WARN, "Device read keeps failing (result %u), retrying with pauses", static_cast<unsigned>(r));
      if (thread.stopEvent().wait(pauseMs)) return 0;
      pauseMs = std::min(pauseMs * 2, kMaxPauseMs);
      continue;
    }
    failures = 0;
    pauseMs = kFirstPauseMs;
    if (length == 0) continue;
    auto* p = new (std::nothrow) DataPackage(name, buffer.data(), length, DataPackage::kFromDevice);
    if (!p) {
      drop_to_app(name, length);
      continue;
    }
    fill_lines(*p);
    // At most kToAppHold bytes wait for HidDataThread (an application that
    // stops reading holds it up): beyond that the device read sleeps until
    // HidDataThread takes the held bytes below the bound, or the stop.
    while (to_app_full() && running_)
      if (platform::wait_any({&thread.stopEvent(), &toAppRoom_}, -1) == 0) break;
    p->held = true;
    toAppHeld_ += length;
    toAppBlocks_ += 1;
    // Nothing to translate or filter and nothing queued before it: the block
    // goes to the endpoints from here, saving a thread hop per block. A full
    // receive queue then holds up this read, as it would at the bound.
    if (direct_path() && toAppHeld_.load() == length) {
      deliver(p);
      continue;
    }
    // The bounds above keep the device's blocks from filling the queue; a
    // queue full of other posts (a plug-in's tiny injections) still makes
    // the device wait rather than lose the block, until the worker stops.
    int err = post_package(hidDataThread, WM_HID_DATA_MSG, p);
    while (err == static_cast<int>(ERROR_NOT_ENOUGH_QUOTA) && running_) {
      if (thread.stopEvent().wait(kQueueFullPauseMs)) break;
      err = post_package(hidDataThread, WM_HID_DATA_MSG, p);
    }
    if (err) {
      post_to_app_failed(p->name, length, err);
      to_app_done(length, 1);
      delete p;
    } else {
      toAppPostFailing_ = false;
    }
  }
}

int ser_device::WriteData(const DataPackage& p) {
  if (p.data.empty()) return 0;
  const std::string& target = p.name.empty() ? name : p.name;
  const std::string low = text::to_lower(target);
  for (auto& e : endpoints) {
    if (text::to_lower(e->name) == low) {
      uint32_t written = 0;
      e->trace.data(TraceDir::ToApp, p.data.data(), p.data.size());  // before the application can answer it
      // An application that does not read holds this call as long as it likes.
      ProgressWatch::PeerCall peer(hidDataProgress_);
      int r = e->write(p.data.data(), static_cast<uint32_t>(p.data.size()), written);
      e->bytesToApp.fetch_add(written, std::memory_order_relaxed);
      return r;
    }
  }
  trace(LOG_LEVEL_ERROR, "ser_device::WriteData() : Unable to find serial device \"%s\"", p.name.c_str());
  drop_to_app(p.name, p.data.size());
  return -1;
}

bool ser_device::direct_path() const { return !translator && !plugin.loaded(); }

void ser_device::deliver(DataPackage* p) {
  std::lock_guard<std::mutex> guard(toAppWriteLock_);
  on_hid_data(p);
}

size_t ser_device::deliver_now(const uint8_t* data, size_t length) {
  if (!running_ || length == 0 || length > kBurstCap || endpoints.empty()) return 0;
  std::unique_lock<std::mutex> guard(toAppWriteLock_, std::try_to_lock);
  // Blocks queued for the endpoint, or one being written, go first.
  if (!guard.owns_lock() || toAppHeld_.load() != 0) return 0;
  // Held back by the lines: the usual path counts and reports it.
  if (!lines_pass()) return 0;
  vc_device& e = *endpoints.front();
  if (text::to_lower(e.name) != text::to_lower(name)) return 0;  // as WriteData finds it
  const uint64_t traced = e.trace.on() ? trace_now_us() : 0;  // stamped before the application can answer
  const uint32_t taken = e.write_now(data, static_cast<uint32_t>(length));
  if (taken == 0) return 0;
  if (traced) e.trace.data_at(TraceDir::ToApp, data, taken, traced);
  holding_ = false;
  e.bytesToApp.fetch_add(taken, std::memory_order_relaxed);
  if (log_get_level() >= LOG_LEVEL_NOTIFY)
    trace(LOG_LEVEL_NOTIFY, "HIDDEV->%s:\"%s\"",
          name.c_str(), printable(std::string(reinterpret_cast<const char*>(data), taken), pci_compliance & 1).c_str());
  return taken;
}

void ser_device::on_hid_data(DataPackage* p) {
  const uint64_t held = p->held ? p->data.size() : 0;  // before a translator changes it
  const uint64_t heldBlocks = p->held ? p->blocks : 0;
  bool dropped = false;
  if (p->flags == DataPackage::kFromDevice) {
    if (translator) p->data = translator->translate(p->data);
    if (!p->data.empty() && plugin.filter_read(p->name.empty() ? name : p->name, p->data) == PluginVerdict::drop) {
      trace(LOG_LEVEL_NOTIFY, "!DBG! PLUGIN->KOLVANE returns NULL");
      dropped = true;
    }
  } else if (p->flags == DataPackage::kFromPlugin) {
    trace(LOG_LEVEL_NOTIFY, "handle_hid_data() :Plugin package ");
  }
  const bool passes = lines_pass();
  if (!dropped && !p->data.empty() && !passes) {
    // The application's lines hold the data back: count it, and say so once
    // per episode, so a device that answers after RTS dropped does not look dead.
    heldBytes_.fetch_add(p->data.size(), std::memory_order_relaxed);
    for (auto& e : endpoints) e->trace.held(p->data.size());
    if (!holding_)
      trace(LOG_LEVEL_WARN, "Device data discarded: the port's DTR or RTS is off and cte_mode is off");
    holding_ = true;
  }
  if (!dropped && !p->data.empty() && passes) {
    holding_ = false;
    if (int r = WriteData(*p)) {
      trace(LOG_LEVEL_ERROR, "Error : Unable to write data to the port, WriteData() returned %i", r);
    } else if (log_get_level() >= LOG_LEVEL_NOTIFY) {
      std::string shown = printable(p->data, pci_compliance & 1);
      if (p->flags == DataPackage::kFromPlugin) trace(LOG_LEVEL_NOTIFY, "Plugin->%s:\"%s\"", name.c_str(), shown.c_str());
      else trace(LOG_LEVEL_NOTIFY, "HIDDEV->%s:\"%s\"", name.c_str(), shown.c_str());
    }
  }
  if (p->flags == DataPackage::kFromPlugin) from_plugin_done(p->data.size());
  delete p;
  to_app_done(held, heldBlocks);
}

bool ser_device::lines_pass() const { return cte_mode || !device || linesUp_.load(); }

bool ser_device::to_app_full() const {
  return toAppHeld_.load() >= kToAppHold || toAppBlocks_.load() >= kToAppHoldBlocks;
}

void ser_device::to_app_done(uint64_t bytes, uint64_t blocks) {
  if (blocks == 0) return;
  // Exactly one release takes a counter below its bound: that one wakes the
  // read (which then checks both again).
  const uint64_t before = toAppHeld_.fetch_sub(bytes);
  const uint64_t blocksBefore = toAppBlocks_.fetch_sub(blocks);
  if ((before >= kToAppHold && before - bytes < kToAppHold) ||
      (blocksBefore >= kToAppHoldBlocks && blocksBefore - blocks < kToAppHoldBlocks))
    wake_reader();
}

void ser_device::wake_reader() { toAppRoom_.set(); }

// Device blocks waiting behind each other go to the endpoint as one write
// (one request to the driver instead of one per report), up to kBurstCap.
// Not with a translator or a plug-in: they see the device's blocks as read.
bool ser_device::joins(const DataPackage& first, const DataPackage& next) const {
  return first.flags == DataPackage::kFromDevice && next.flags == DataPackage::kFromDevice && first.held &&
         next.held && first.name == next.name && first.cts == next.cts && first.dsr == next.dsr && !translator &&
         !plugin.loaded() && first.data.size() + next.data.size() <= kBurstCap;
}

int ser_device::handle_hid_data(MessageThread<ser_device>&) {
  platform::MessageQueue* queue = platform::current_queue();
  ThreadMessage msg;
  bool have = false;  // `msg` was taken while joining a burst and is next
  for (;;) {
    if (!have) {
      int r = get_message(msg);
      if (r == 0) return 0;
      if (r < 0) {
        log_write(LOG_LEVEL_ERROR, "GetMessage returns -1");
        return -1;
      }
    }
    hidDataProgress_.woke();
    have = false;
    if (msg.message == WM_QUIT) return 0;
    if (msg.message != WM_HID_DATA_MSG) {
      trace(LOG_LEVEL_ERROR, "handle_hid_data() : Unknown message %i", static_cast<int>(msg.message));
      continue;
    }
    auto* p = reinterpret_cast<DataPackage*>(msg.lparam);
    if (!p) continue;
    while (queue && queue->try_get(msg)) {
      hidDataProgress_.woke();
      auto* next = msg.message == WM_HID_DATA_MSG ? reinterpret_cast<DataPackage*>(msg.lparam) : nullptr;
      if (!next || !joins(*p, *next)) {
        have = true;
        break;
      }
      p->data += next->data;
      p->blocks += next->blocks;
      delete next;
    }
    deliver(p);
  }
}

void ser_device::underlying_onWrite(const std::string& port, const void* data, uint32_t length) {
  if (length == 0) return;
  std::string block(static_cast<const char*>(data), length);
  if (plugin.filter_write(port, block) == PluginVerdict::drop) return;
  auto* p = new (std::nothrow) DataPackage(port, block.data(), block.size(), DataPackage::kToDevice);
  if (!p) return;
  if (!running_) {
    drop_to_device(*p, p->data.size());
    delete p;
    return;
  }
  p->held = true;
  const uint64_t held = p->data.size();
  toDeviceHeld_ += held;
  if (int err = post_package(vserialDataThread, WM_VSERIAL_DATA_MSG, p)) {
    toDeviceHeld_ -= held;
    trace(LOG_LEVEL_ERROR,
          "ser_device::underlying_onWrite(): Unable to send WM_VSERIAL_DATA_MSG to VSerialDataThread(id=0x%x), GLE=%i [%s]",
          vserialDataThread.threadId(), err, system_error_text(err));
    delete p;
  }
}

LineRules ser_device::rules() const { return {UA_SPECIAL, UA_KEYBOARD, dev_rts_state, dev_dtr_state}; }

// Takes one snapshot, so RTS and DTR computed from it rest on the same endpoint values.
std::vector<EndpointLines> ser_device::endpoint_lines() const {
  std::vector<EndpointLines> v;
  v.reserve(endpoints.size());
  for (const auto& e : endpoints) v.push_back({e->appState.load(), e->rts.load(), e->dtr.load()});
  return v;
}

// Leaves out the forced states: with dev_rts_state 2 this can return 1 while the device is given
// 0.
int ser_device::computeRTS() const { return compute_line(rules(), endpoint_lines(), false); }
int ser_device::computeDTR() const { return compute_line(rules(), endpoint_lines(), true); }

int ser_device::write_device(const void* data, uint32_t length, int dtr, int rts, uint32_t* taken) {
  if (taken) *taken = 0;
  if (!device) return 0;
  // Stored before the device is told: device data that answers the lines
  // being raised must find them up, not the device's record of them, which
  // follows only after its write (and the log line about it).
  linesUp_ = dtr && rts;
  if (device->SetDTR(dtr) != devices::DEV_OK || device->SetRTS(rts) != devices::DEV_OK) return 1;
  if (!data || length == 0) return 0;
  uint32_t n = length;
  devices::DevResult r;
  {
    // A device whose flow control holds the data back keeps this call.
    ProgressWatch::PeerCall peer(vserialProgress_);
    r = device->Write(data, n, -1);
  }
  // The application's bytes: a device may report what it put on the wire
  // (frames, report padding), which is more.
  if (r == devices::DEV_OK) bytesToDevice_.fetch_add(std::min(n, length), std::memory_order_relaxed);
  // A closed device took nothing, whatever count it left.
  if (taken) *taken = (r & devices::DEV_NOT_OPEN) ? 0 : std::min(n, length);
  std::string reply = device->GetReplyText();
  if (!reply.empty()) {
    device->SetReplyText(std::string());
    auto* p = new (std::nothrow) DataPackage(name, reply.data(), reply.size(), DataPackage::kFromDevice);
    if (p) {
      fill_lines(*p);
      if (int err = post_package(hidDataThread, WM_HID_DATA_MSG, p)) {
        post_to_app_failed(p->name, p->data.size(), err);
        delete p;
      }
    }
  }
  return r != devices::DEV_OK ? 1 : 0;
}

void ser_device::on_vserial_data(DataPackage* p) {
  // A stopping worker writes no more of the queued data: the stop does not
  // wait behind it (nor the endpoints pull more from their applications).
  if (!running_) {
    if (p->held) toDeviceHeld_ -= p->data.size();
    drop_to_device(*p, p->data.size());
    delete p;
    return;
  }
  auto lines = endpoint_lines();
  int rts = device_rts(rules(), lines);
  int dtr = device_dtr(rules(), lines);
  uint32_t taken = 0;
  int r = write_device(p->data.data(), static_cast<uint32_t>(p->data.size()), dtr, rts, &taken);
  if (r == 0) {
    if (log_get_level() >= LOG_LEVEL_NOTIFY)
      trace(LOG_LEVEL_NOTIFY, "%s->HIDDEV:\"%s\"", name.c_str(), printable(p->data, pci_compliance & 2).c_str());
  } else {
    trace(LOG_LEVEL_ERROR, "%s->HIDDEV: Failed to send \"%s\", r_code = %i", name.c_str(),
          printable(p->data, pci_compliance & 2).c_str(), r);
    // The stop cancelled the write under way.
    if (!running_) drop_to_device(*p, p->data.size() - std::min<size_t>(taken, p->data.size()));
  }
  if (p->held) {
    toDeviceHeld_ -= p->data.size();
    if (running_)
      for (auto& e : endpoints) e->device_took();
  }
  delete p;
}

void ser_device::drop_to_device(const DataPackage& p, uint64_t bytes) {
  if (bytes == 0) return;
  if (vc_device* from = endpoint_for(p.name)) from->count_dropped(bytes);
  stopDropped_ += bytes;
}

vc_device* ser_device::endpoint_for(const std::string& port) const {
  const std::string low = text::to_lower(port.empty() ? name : port);
  for (const auto& e : endpoints)
    if (text::to_lower(e->name) == low) return e.get();
  return endpoints.empty() ? nullptr : endpoints.front().get();
}

void ser_device::drop_to_app(const std::string& port, uint64_t bytes) {
  if (bytes == 0) return;
  if (vc_device* to = endpoint_for(port)) to->count_dropped(bytes);
}

void ser_device::post_to_app_failed(const std::string& port, uint64_t bytes, int err) {
  drop_to_app(port, bytes);
  if (!toAppPostFailing_.exchange(true))
    trace(LOG_LEVEL_ERROR, "ser_device: Unable to send WM_HID_DATA_MSG to HidDataThread (ID=0x%x), GLE= %i",
          hidDataThread.threadId(), err);
}

void ser_device::from_plugin_done(uint64_t bytes) {
  const uint64_t before = fromPluginHeld_.fetch_sub(bytes);
  // The episode ends once the endpoint has caught up with half of it.
  if (before - bytes < kFromPluginHold / 2) fromPluginDropping_ = false;
}

void ser_device::on_line_toggle() {
  auto lines = endpoint_lines();
  int rts = device_rts(rules(), lines);
  // The timer may bring the same state again and again; the plugin is told of changes, while the
  // device is written each time.
  if (rts != lastReportedRts) {
    plugin.OnEvent("", 2, rts, 0);
    lastReportedRts = rts;
  }
  int dtr = device_dtr(rules(), lines);
  lastDtr = dtr;
  if (int r = write_device(nullptr, 0, dtr, rts))
    trace(LOG_LEVEL_ERROR, "VSER->kolvane:Setting RTS|DTR to %u|%u FAILED, r_code = %i", static_cast<unsigned>(rts),
          static_cast<unsigned>(dtr), r);
}

int ser_device::handle_vserial_data(MessageThread<ser_device>&) {
  return message_loop([&](const ThreadMessage& msg) {
    vserialProgress_.woke();
    switch (msg.message) {
      case WM_VSERIAL_DATA_MSG:
        if (auto* p = reinterpret_cast<DataPackage*>(msg.lparam)) on_vserial_data(p);
        break;
      case WM_VSERIAL_RTS_TOGGLE:
      case WM_VSERIAL_DTR_TOGGLE:
        // Once the worker stops, its stop drives the lines: a queued change
        // would raise them again, or wait for a stalled device.
        if (running_) on_line_toggle();
        break;
      default: trace(LOG_LEVEL_ERROR, "handle_vserial_data() : Unknown message %i", static_cast<int>(msg.message));
    }
  });
}

int ser_device::handle_timer(MessageThread<ser_device>& thread) {
  if (signal_timer == 0) return 0;
  // The wait is both the period and the exit: it returns true as soon as stop() sets the event.
  while (!thread.stopEvent().wait(signal_timer)) {
    if (!running_) continue;
    if (int err = post(vserialDataThread.threadId(), WM_VSERIAL_RTS_TOGGLE, 0, 0))
      trace(LOG_LEVEL_ERROR, "handle_timer(): PostThreadMessage() failed. iRTS=%i,GetLastError()=%i", computeRTS(), err);
  }
  return 0;
}

// The message carries no value; the lines are computed when it is handled, so several queued
// toggles all apply the latest state.
void ser_device::setRTS() {
  if (!running_) return;
  if (int err = post(vserialDataThread.threadId(), WM_VSERIAL_RTS_TOGGLE, 0, 0))
    trace(LOG_LEVEL_ERROR,
          "setRTS(): Unable to send WM_VSERIAL_RTS_TOGGLE to VSerialDataThread (ID=0x%x). iRTS=%i,GetLastError()=%i",
          vserialDataThread.threadId(), computeRTS(), err);
}

void ser_device::setDTR() {
  if (!running_) return;
  if (int err = post(vserialDataThread.threadId(), WM_VSERIAL_DTR_TOGGLE, 0, 0))
    trace(LOG_LEVEL_ERROR,
          "setDTR(): Unable to send WM_VSERIAL_DTR_TOGGLE to VSerialDataThread (ID=0x%x). iDTR=%i,GetLastError()=%i",
          vserialDataThread.threadId(), computeDTR(), err);
}

void ser_device::onPortOpened(const std::string& port) {
  plugin.onPortOpen(port);
  plugin.OnEvent(port, 2, computeRTS(), 0);
}

// Mirrors onPortOpened(): the line event comes before the close, so the plugin gets it while the
// port still counts as open.
void ser_device::onPortClosed(const std::string& port) {
  plugin.OnEvent(port, 2, computeRTS(), 0);
  plugin.onPortClose(port);
}

void ser_device::setCTS(int value) {
  cts = value;
  for (auto& e : endpoints) e->update_cts();
}

void ser_device::setDSR(int value) {
  dsr = value;
  for (auto& e : endpoints) e->update_dsr();
}

void ser_device::setBaudRate(uint32_t baud) {
  if (usbserial()) {
    // The adapter fixes its own line parameters; the configuration write and
    // read-back are empty and report baud 0 and control byte 0.
    baudRate = 0;
    controlByte = 0;
    trace(LOG_LEVEL_SYSTEM, "setBaudRate() : HID BaudRate = %i, ControlByte = 0x%X", 0, 0);
  } else {
    baudRate = baud;
  }
}

// Serial devices accept 8 data bits with parity 0 or 7 with parity 2; anything else returns -4 and
// changes nothing. Keyboard devices store the values unchecked.
int ser_device::setLineControl(uint8_t size, uint8_t par, uint8_t stop) {
  if (!usbserial()) {
    byteSize = size;
    parity = par;
    stopBits = stop;
    return 0;
  }
  if (!((size == 8 && par == 0) || (size == 7 && par == 2))) {
    trace(LOG_LEVEL_ERROR, "setLineControl(): Wrong Line params");
    return -4;
  }
  // The low two bits hold size minus 5. Starting from 0, size 7, parity 2 and stop 2 give 0x02,
  // then 0x12, then 0x1A.
  uint8_t c = static_cast<uint8_t>((controlByte & ~0x03) | ((size - 5) & 0x03));
  if (par == 2) c = static_cast<uint8_t>((c | 0x10) & ~0x20);
  else c = static_cast<uint8_t>(c & ~0x10);
  // A stop value of 1 matches neither branch and leaves bit 0x08 as it was.
  if (stop == 0) c = static_cast<uint8_t>(c & ~0x08);
  else if (stop == 2) c = static_cast<uint8_t>(c | 0x08);
  // Written with baudRate and read back: the empty adapter operations keep
  // the control byte and report baud 0.
  baudRate = 0;
  controlByte = c;
  trace(LOG_LEVEL_SYSTEM, "setLineControl() : HID BaudRate = %i, ControlByte = 0x%X", 0, c);
  return 0;
}

void ser_device::getLineControl(uint8_t& size, uint8_t& par, uint8_t& stop) const {
  if (!usbserial()) {
    size = byteSize;
    par = parity;
    stop = stopBits;
    return;
  }
  // Reverses setLineControl(): 0x1A reads as size 7, parity 2, stop 2. The 0 that setBaudRate()
  // leaves reads as size 5, parity 0, stop 0.
  size = static_cast<uint8_t>((controlByte & 0x03) + 5);
  par = (controlByte & 0x10) ? ((controlByte & 0x20) ? 1 : 2) : 0;
  stop = (controlByte & 0x08) ? 2 : 0;
}

int ser_device::post_to_virtual(const std::string& port, std::string data, uint32_t& thread_id) {
  thread_id = hidDataThread.threadId();
  const uint64_t size = data.size();
  // A block alone always goes: the bound holds back a plug-in that injects
  // faster than the application reads, not a large block.
  const uint64_t held = fromPluginHeld_.fetch_add(size);
  if (held != 0 && held + size > kFromPluginHold) {
    fromPluginHeld_.fetch_sub(size);
    drop_to_app(port, size);
    if (!fromPluginDropping_.exchange(true))
      trace(LOG_LEVEL_WARN, "Plug-in data for %s dropped: %llu bytes of it wait for the port already",
            port.c_str(), static_cast<unsigned long long>(held));
    return 0;
  }
  auto* p = new (std::nothrow) DataPackage(port, data.data(), data.size(), DataPackage::kFromPlugin);
  if (!p) {
    from_plugin_done(size);
    drop_to_app(port, size);
    return 8;
  }
  fill_lines(*p);
  int err = post_package(hidDataThread, WM_HID_DATA_MSG, p);
  if (err) {
    from_plugin_done(size);
    drop_to_app(port, size);
    delete p;
  }
  return err;
}

// While the device is stopped the data is discarded and the result is still 0. The block goes
// straight to the queue without passing filter_write().
int ser_device::post_to_device(const std::string& port, std::string data, uint32_t& thread_id) {
  thread_id = vserialDataThread.threadId();
  if (!running_) return 0;
  auto* p = new (std::nothrow) DataPackage(port, data.data(), data.size(), DataPackage::kToDevice);
  if (!p) return 8;
  int err = post_package(vserialDataThread, WM_VSERIAL_DATA_MSG, p);
  if (err) delete p;
  return err;
}
