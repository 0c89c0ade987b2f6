#pragma once
// The port worker: joins one physical device to its virtual endpoints.
// Device data: HidThread reads the device -> HidDataThread runs the
// translator and the plug-in and writes to the endpoints. Application data:
// an endpoint -> VSerialDataThread, the only writer of the device and of its
// lines. TimerThread (with signal_timer) repeats the line states.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/core/device_descriptor.h"
#include "dispatcher/core/message_thread.h"
#include "dispatcher/core/progress_watch.h"
#include "dispatcher/core/vc_device.h"
#include "dispatcher/devices/base_dev.h"
#include "dispatcher/pluginhost/devplugin.h"
#include "dispatcher/pluginhost/host_callbacks.h"
#include "dispatcher/translators/translator.h"

// One block travelling between the worker's threads; owned by the receiving
// thread once the post has succeeded.
struct DataPackage {
  static constexpr size_t kMaxName = 19;
  // Flags: device data, plug-in data for the virtual side, data for the device.
  static constexpr uint32_t kFromDevice = 1, kFromPlugin = 2, kToDevice = 3;

  DataPackage(const std::string& port, const void* bytes, size_t size, uint32_t packageFlags);

  std::string name;     // cut to kMaxName characters; empty: the worker's name
  std::string data;
  uint32_t serial = 0;  // running number in the process (diagnostics)
  uint8_t cts = 0;
  uint8_t dsr = 0;
  uint32_t flags = 0;
  bool held = false;    // counted in the worker's bytes between two of its threads
  uint32_t blocks = 1;  // device reads joined into it
};

// The printable form of a block for the data logs; `mask` turns digits into x.
std::string printable(const std::string& data, bool mask);

// RTS/DTR towards the device from the endpoints' states (pure rules).
struct LineRules {
  int uaSpecial = 0;
  int uaKeyboard = 0;
  int devRtsState = 0;  // 0 follow, 1 on, 2 off, 3 follow DTR
  int devDtrState = 0;  // 0 follow, 1 on, 2 off
};
struct EndpointLines {
  int appState;  // 2 open, 4 closed
  int rts;
  int dtr;
};
int compute_line(const LineRules& rules, const std::vector<EndpointLines>& endpoints, bool useDtr);
int device_rts(const LineRules& rules, const std::vector<EndpointLines>& endpoints);
int device_dtr(const LineRules& rules, const std::vector<EndpointLines>& endpoints);

class ser_device : public pluginhost::PluginPort {
 public:
  ser_device(const std::string& devicePath, const std::vector<std::string>& portNames, int index);
  ~ser_device() override;
  ser_device(const ser_device&) = delete;
  ser_device& operator=(const ser_device&) = delete;

  // Builds the device object, plug-in, translator and endpoints from the
  // device section; 0, or -1 when an endpoint could not be created.
  int configure();
  int start();
  void stop();
  void close();

  // Called by the endpoints.
  void underlying_onWrite(const std::string& port, const void* data, uint32_t length);
  void setRTS();
  void setDTR();
  void onPortOpened(const std::string& port);
  void onPortClosed(const std::string& port);
  // Called by the device when its inputs change.
  void setCTS(int value);
  void setDSR(int value);

  int computeRTS() const;
  int computeDTR() const;

  void setBaudRate(uint32_t baud);
  int setLineControl(uint8_t size, uint8_t par, uint8_t stop);
  uint32_t getBaudRate() const { return baudRate; }
  void getLineControl(uint8_t& size, uint8_t& par, uint8_t& stop) const;

  // PluginPort.
  bool running() const override { return running_.load(); }
  int post_to_virtual(const std::string& port, std::string data, uint32_t& thread_id) override;
  int post_to_device(const std::string& port, std::string data, uint32_t& thread_id) override;

  // A started worker whose message threads all still run (the service's
  // watchdog asks); a stopped worker counts as alive.
  bool threads_alive() const {
    if (!running_.load()) return true;
    return hidThread.isRunning() && hidDataThread.isRunning() && vserialDataThread.isRunning() &&
           (signal_timer == 0 || timerThread.isRunning());
  }

  // Asked by the service's watchdog once a round (one caller): false once a
  // data thread of a started worker has had work waiting, outside a call to
  // its application or device, without taking any for a whole watchdog
  // interval (see ProgressWatch).
  bool threads_progress() {
    if (!running_.load()) {
      hidDataProgress_.forget();
      vserialProgress_.forget();
      return true;
    }
    const bool hidData = hidDataProgress_.look(toAppHeld_.load() > 0);
    const bool vserial = vserialProgress_.look(toDeviceHeld_.load() > 0);
    return hidData && vserial;
  }

  // Device bytes the endpoints could not hand to their application.
  uint64_t dropped_bytes() const;
  // What the device dropped itself; reported with the worker's first endpoint.
  uint64_t device_dropped_bytes() const { return device ? device->DroppedBytes() : 0; }
  // Device reads that failed since the start (the worker backs off on them).
  uint64_t read_errors() const { return readErrors_.load(); }
  // The device path, for readers on other threads (the status replies).
  std::string device_path() const {
    std::lock_guard<std::mutex> guard(pathLock_);
    return devicePath;
  }
  void set_device_path(const std::string& path) {
    std::lock_guard<std::mutex> guard(pathLock_);
    devicePath = path;
  }
  // Application bytes the device took.
  uint64_t bytes_to_device() const { return bytesToDevice_.load(std::memory_order_relaxed); }
  // Device bytes discarded because the port's DTR/RTS rule held them back.
  uint64_t held_bytes() const { return heldBytes_.load(std::memory_order_relaxed); }
  // Application bytes handed to the worker and not yet written to the device;
  // an endpoint takes more from its application only below its bound.
  uint64_t to_device_held() const { return toDeviceHeld_.load(std::memory_order_relaxed); }
  // Most device bytes read and not yet handed to the endpoints, and most
  // blocks (tiny reports would fill HidDataThread's queue long before the
  // bytes reach their bound): beyond either the device read pauses.
  static constexpr uint64_t kToAppHold = 64 * 1024;
  static constexpr uint64_t kToAppHoldBlocks = 1024;
  // Most device bytes HidDataThread joins into one write to an endpoint.
  static constexpr size_t kBurstCap = 16 * 1024;
  // Most plug-in bytes (post_to_virtual) waiting for HidDataThread: a
  // plug-in's callback never waits, so beyond it they are dropped, counted
  // on their endpoint and said once per episode.
  static constexpr uint64_t kFromPluginHold = 256 * 1024;
  // Plug-in bytes queued for HidDataThread.
  uint64_t from_plugin_held() const { return fromPluginHeld_.load(std::memory_order_relaxed); }

  int index;
  std::unique_ptr<devices::BaseDev> device;
  int lastReportedRts = 0;
  int lastDtr = 0;
  DeviceDescriptor descriptor;
  std::vector<std::unique_ptr<vc_device>> endpoints;
  std::vector<std::string> portNames;
  uint8_t controlByte = 0;
  uint32_t baudRate = 0;
  uint8_t byteSize = 0, parity = 0, stopBits = 0;
  std::atomic<int> cts{0};
  std::atomic<int> dsr{0};
  c_devplugin plugin;
  int init_cts = 0;
  int cts_state = 0;
  int dev_rts_state = 0;
  int dev_dtr_state = 0;
  int UA_SPECIAL = 0, UA_KEYBOARD = 0, raw_mode = 0;
  int keep_dsr = 0;
  int keep_cts = 0;
  int signal_timer = 0;
  int pci_compliance = 0;
  bool cte_mode = false;
  std::string devicePath;
  std::string name;
  std::unique_ptr<TranslatorEngine> translator;

 private:
  int read_device(MessageThread<ser_device>& thread);
  int handle_hid_data(MessageThread<ser_device>& thread);
  int handle_vserial_data(MessageThread<ser_device>& thread);
  int handle_timer(MessageThread<ser_device>& thread);
  void on_hid_data(DataPackage* p);
  // on_hid_data in turn with HidThread's own deliveries.
  void deliver(DataPackage* p);
  // The device's direct sink: a block for the endpoint, taken at once as far
  // as it has room and nothing else is on its way; returns the bytes taken.
  size_t deliver_now(const uint8_t* data, size_t length);
  // Device blocks may go to the endpoints from HidThread itself.
  bool direct_path() const;
  bool joins(const DataPackage& first, const DataPackage& next) const;
  void on_vserial_data(DataPackage* p);
  void on_line_toggle();
  // `taken` (optional): the bytes the device took, also when the write failed.
  int write_device(const void* data, uint32_t length, int dtr, int rts, uint32_t* taken = nullptr);
  // Counts application bytes a stopping worker does not write as dropped on
  // the endpoint they came from.
  void drop_to_device(const DataPackage& p, uint64_t bytes);
  // The endpoint named `port` (without regard to case; empty: the worker's
  // name), or the first one; null without endpoints.
  vc_device* endpoint_for(const std::string& port) const;
  // Counts device or plug-in bytes that will not reach the endpoint as
  // dropped on it.
  void drop_to_app(const std::string& port, uint64_t bytes);
  // A block for HidDataThread that could not be posted: counted, and the
  // failure said once until a post succeeds again.
  void post_to_app_failed(const std::string& port, uint64_t bytes, int err);
  // Plug-in bytes HidDataThread took or discarded.
  void from_plugin_done(uint64_t bytes);
  int WriteData(const DataPackage& p);
  int post_package(MessageThread<ser_device>& to, uint32_t message, DataPackage* p);
  void fill_lines(DataPackage& p);
  LineRules rules() const;
  std::vector<EndpointLines> endpoint_lines() const;
  bool usbserial() const;
  void read_line_keys();
  void trace(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  std::string traceName() const;

  MessageThread<ser_device> hidThread;
  MessageThread<ser_device> hidDataThread;
  MessageThread<ser_device> vserialDataThread;
  MessageThread<ser_device> timerThread;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> readErrors_{0};
  std::atomic<uint64_t> bytesToDevice_{0};
  std::atomic<uint64_t> heldBytes_{0};
  bool holding_ = false;  // HidDataThread only: a held-back episode is logged
  // DTR and RTS both on, as last given to the device (VSerialDataThread
  // writes it); device data passes only then, unless cte_mode.
  std::atomic<bool> linesUp_{false};
  bool lines_pass() const;
  std::atomic<uint64_t> toAppHeld_{0};     // device bytes queued for HidDataThread
  std::atomic<uint64_t> toAppBlocks_{0};   // and the device reads they came in
  // HidThread sleeps on this (auto-reset) while either is at its bound; set
  // when HidDataThread brings one below, or by the stop.
  platform::Event toAppRoom_{false};
  bool to_app_full() const;
  void to_app_done(uint64_t bytes, uint64_t blocks);
  // One delivery to the endpoints at a time (HidThread's direct blocks and
  // HidDataThread's), so blocks keep their order.
  std::mutex toAppWriteLock_;
  void wake_reader();
  std::atomic<uint64_t> toDeviceHeld_{0};  // application bytes queued for VSerialDataThread
  std::atomic<bool> toAppPostFailing_{false};  // a failed post to HidDataThread was said
  std::atomic<uint64_t> fromPluginHeld_{0};    // plug-in bytes queued for HidDataThread
  std::atomic<bool> fromPluginDropping_{false};  // a plug-in drop episode was said
  std::atomic<uint64_t> stopDropped_{0};   // application bytes this stop did not write, said once at its end
  ProgressWatch hidDataProgress_;  // HidDataThread's wakes, for the watchdog
  ProgressWatch vserialProgress_;  // VSerialDataThread's
  mutable std::mutex pathLock_;  // devicePath, written by the notification thread
};
