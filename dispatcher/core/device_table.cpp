#include "dispatcher/core/device_table.h"

#include <strings.h>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/c_ipipe.h"
#include "dispatcher/core/vsp_comm.h"
#include "dispatcher/core/port_settings.h"
#include "dispatcher/devices/hid_enum.h"

namespace {

// Empty items add no id, so a value of "|" gives an empty list, and parsed numbers are cut to 16
// bits.
std::vector<uint16_t> id_list(const std::string& value) {
  std::vector<uint16_t> ids;
  for (const std::string& item : text::split(value, '|'))
    if (!item.empty()) ids.push_back(static_cast<uint16_t>(text::parse_match_number(item)));
  return ids;
}

bool same_path(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

void PortTable::add(const std::string& name, ser_device* worker) {
  std::lock_guard<std::mutex> guard(lock_);
  ports_[name] = worker;
}

// One worker can be entered under several names, so the whole map is scanned. The erase returns
// the next iterator because the erased one is no longer valid.
void PortTable::remove_worker(const ser_device* worker) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (it->second == worker) it = ports_.erase(it);
    else ++it;
  }
}

ser_device* PortTable::find(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = ports_.find(name);
  return it == ports_.end() ? nullptr : it->second;
}

pluginhost::PluginPort* PortTable::find_port(const std::string& name) { return find(name); }

PortTable& port_table() {
  static PortTable table;
  return table;
}

std::map<std::string, DeviceDescriptor> read_descriptors(const c_config& cfg) {
  std::map<std::string, DeviceDescriptor> out;
  int nextOrder = 1;
  for (const std::string& section : cfg.section_names()) {
    // Device sections are the ones whose name starts with a digit; that leading number becomes the
    // index, which make_worker later uses to look up the port list.
    if (section.empty() || section[0] < '0' || section[0] > '9') continue;
    DeviceDescriptor d;
    d.index = text::atoi(section);
    d.vendorIds = id_list(cfg.get_string(section, "hid_vid"));
    d.productIds = id_list(cfg.get_string(section, "hid_pid"));
    if (d.vendorIds.size() != d.productIds.size()) log_write(LOG_LEVEL_ERROR, "hid_vid & hid_pid array size mismatch");
    if (d.vendorIds.empty())
      d.vendorIds.push_back(static_cast<uint16_t>(text::parse_match_number(cfg.get_string(kServiceSection, "hid_vid"))));
    d.productName = text::to_upper(text::trim(cfg.get_string(section, "hid_product_name")));
    d.serialNumber = text::to_upper(text::trim(cfg.get_string(section, "hid_serial_num")));
    d.composite = text::to_upper(text::trim(cfg.get_string(section, "composite")));
    d.serial = text::to_upper(text::trim(cfg.get_string(section, "serial")));
    d.server = text::to_upper(text::trim(cfg.get_string(section, "server")));
    d.createAlways = cfg.get_bool(section, "create_always", false);
    d.order = cfg.get_int(section, "hid_order");
    // The counter moves only for sections whose hid_order is 0: orders of 0, 5, 0 come out as 1,
    // 5, 2.
    if (d.order == 0) d.order = nextOrder++;
    d.portList = cfg.get_string(kServiceSection, section);
    // The port list is the key, so of two sections with the same list only the later one read is
    // kept.
    out[d.portList] = d;
  }
  return out;
}

const DeviceDescriptor* find_descriptor(const std::map<std::string, DeviceDescriptor>& descriptors, uint16_t vid,
                                        uint16_t pid, const std::string& product, const std::string& serial) {
  // The first match in map order wins, and that is the text order of the port lists: "COM10" is
  // tried before "COM2".
  for (const auto& [list, d] : descriptors)
    if (matches(d, vid, pid, product, serial)) return &d;
  // When nothing matched, the search runs again with "DEFAULT" as the product, so a section whose
  // pattern accepts that word takes devices that no other section claimed. The ids and the serial
  // number must still match.
  for (const auto& [list, d] : descriptors)
    if (matches(d, vid, pid, "DEFAULT", serial)) return &d;
  return nullptr;
}

std::vector<std::string> split_port_names(const std::string& list) {
  std::vector<std::string> names;
  std::string current;
  for (char c : list) {
    // A comma ends a name only once the name holds something other than commas: "COM1,,COM2" gives
    // "COM1" and ",COM2", while "COM1," gives just "COM1". Spaces are kept as part of the name.
    if (c == ',' && !current.empty() && current.find_first_not_of(',') != std::string::npos) {
      names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

hid_device::~hid_device() { destroy_all(); }

hid_device& device_table() {
  static hid_device table;
  return table;
}

void hid_device::read_config() { descriptors_ = read_descriptors(config()); }

const DeviceDescriptor* hid_device::find_descriptor(uint16_t vid, uint16_t pid, const std::string& product,
                                                    const std::string& serial) const {
  return ::find_descriptor(descriptors_, vid, pid, product, serial);
}

// The same two passes as for descriptors, but over the workers already built and in the order they
// were built. The table keeps ownership of the result.
ser_device* hid_device::find_worker(uint16_t vid, uint16_t pid, const std::string& product,
                                    const std::string& serial) const {
  for (const auto& w : workers_)
    if (matches(w->descriptor, vid, pid, product, serial)) return w.get();
  for (const auto& w : workers_)
    if (matches(w->descriptor, vid, pid, "DEFAULT", serial)) return w.get();
  return nullptr;
}

ser_device* hid_device::find_worker_by_path(const std::string& path) const {
  for (const auto& w : workers_)
    if (same_path(w->device_path(), path)) return w.get();
  return nullptr;
}

const ser_device* hid_device::worker_of(const DeviceDescriptor& d) const {
  for (const auto& w : workers_)
    if (w->descriptor == d) return w.get();
  return nullptr;
}

std::unique_ptr<ser_device> hid_device::make_worker(const DeviceDescriptor& d, const std::string& devicePath) {
  const std::vector<std::string> names = split_port_names(config().get_string(kServiceSection, std::to_string(d.index)));
  auto worker = std::make_unique<ser_device>(devicePath, names, d.index);
  worker->descriptor = d;
  if (!names.empty()) worker->name = names.front();
  for (const std::string& n : names) {
    const std::string low = text::to_lower(n);
    // The lower-case copy serves only the test; the endpoint gets the name as written. "com" is
    // tested first, so a name holding both words becomes a vsp_comm. One name with neither word
    // rejects the whole worker.
    if (low.find("com") != std::string::npos) {
      worker->endpoints.push_back(std::make_unique<vsp_comm>(n));
      // The endpoint keeps a bare pointer to its worker. It stays valid when the unique_ptr is
      // moved into workers_, since the worker itself does not move.
      worker->endpoints.back()->worker = worker.get();
    } else if (low.find("pipe") != std::string::npos) {
      worker->endpoints.push_back(
          std::make_unique<c_ipipe>("\\\\.\\pipe\\KOLVANE_INCOMING", "\\\\.\\pipe\\KOLVANE_OUTGOING", n));
      worker->endpoints.back()->worker = worker.get();
    } else {
      log_write(LOG_LEVEL_ERROR, "Unknown device type (dev#%i)", d.index);
      return nullptr;
    }
  }
  int r = worker->configure();
  // Only -2 rejects the worker. Its names are taken out of the port table first, because returning
  // null deletes it.
  if (r == -2) {
    port_table().remove_worker(worker.get());
    return nullptr;  // device kind not in this build (logged)
  }
  return worker;
}

int hid_device::init_devices(const std::function<bool()>& cancelled) {
  log_write(LOG_LEVEL_SYSTEM, "hid_device::init_devices() : Begin");
  auto stop_asked = [&] {
    if (!cancelled || !cancelled()) return false;
    log_write(LOG_LEVEL_SYSTEM, "hid_device::init_devices() : Stop requested, no more ports are built");
    return true;
  };
  std::vector<devices::HidDeviceInfo> present;
  if (devices::EnumerateHidDevices(present) != 0) {
    log_write(LOG_LEVEL_ERROR, "init_devices() : Unable to enumerate HID devices");
    return 1;
  }
  for (const devices::HidDeviceInfo& info : present) {
    if (stop_asked()) return 0;
    if (devices::IsWellKnownClass(info.classGuid)) {
      log_write(LOG_LEVEL_WARN, "Well known GUID, skiping");
      continue;
    }
    log_write(LOG_LEVEL_SYSTEM, "HID Device VID/PID 0x%04X/0x%04X Vendor: \"%s\", Product: \"%s\"", info.vendorId,
              info.productId, info.manufacturer.c_str(), info.product.c_str());
    log_write(LOG_LEVEL_SYSTEM, "DevPath=%s", info.devicePath.c_str());
    const DeviceDescriptor* d = find_descriptor(info.vendorId, info.productId, info.product, info.serialNumber);
    if (!d) continue;
    // A second device for a section that is served (two alike adapters, a
    // section without a serial number): one port, one device.
    if (const ser_device* served = worker_of(*d)) {
      log_write(LOG_LEVEL_WARN, "Device %s ignored: port %s is served by %s", info.devicePath.c_str(),
                served->name.c_str(), served->device_path().c_str());
      continue;
    }
    auto worker = make_worker(*d, info.devicePath);
    if (!worker) continue;
    if (worker->start() == 0) {
      worker->plugin.OnEvent(worker->name, 101, 0, 0);
      workers_.push_back(std::move(worker));
    } else {
      worker->stop();
      port_table().remove_worker(worker.get());
    }
  }
  log_write(LOG_LEVEL_SYSTEM, "******************** create_always *********************************");
  for (const auto& [list, d] : descriptors_) {
    if (!d.createAlways) continue;
    if (worker_of(d)) continue;
    if (stop_asked()) return 0;
    auto worker = make_worker(d, "");
    if (!worker) continue;
    ser_device* w = worker.get();
    workers_.push_back(std::move(worker));
    if (!d.composite.empty()) start_device(w, "comp-" + d.composite);
    // A COM port starts under its name as configured: it is a path.
    if (!d.serial.empty()) start_device(w, w->device ? w->device->GetAddress() : d.serial);
    if (!d.server.empty()) start_device(w, d.server);
  }
  log_write(LOG_LEVEL_SYSTEM, "hid_device::init_devices() : Done");
  return 0;
}

int hid_device::start_device(ser_device* worker, const std::string& path) {
  if (!worker) {
    log_write(LOG_LEVEL_ERROR, "start_device(): Device is not configured!");
    return -1;
  }
  // The path is stored on the worker before the start, and stop_device later finds the worker by
  // this same path.
  worker->set_device_path(path);
  if (worker->start() != 0) {
    log_write(LOG_LEVEL_ERROR, "start_device() :Unable to start device %s", path.c_str());
    return -1;
  }
  // With several endpoints, the line settings of the first one go to the device, and only after it
  // has started. A worker without endpoints skips this but still gets RTS.
  if (!worker->endpoints.empty()) {
    vc_device& first = *worker->endpoints.front();
    worker->setBaudRate(first.baudRate);
    worker->setLineControl(first.byteSize, first.parity, first.stopBits);
    worker->setDTR();
    first.update_dsr();
    first.update_cts();
  }
  worker->setRTS();
  worker->plugin.OnEvent(worker->name, 101, 0, 0);
  if (port_settings().dev_type != "usbkeyboard") {
    log_write(LOG_LEVEL_SYSTEM, "start_device() : DEFAULT HID BaudRate = %i, ControlByte = 0x%X", 0, 0);
    log_write(LOG_LEVEL_NOTIFY, "start_device() : setting saved values : BR=%i, CONF=%i", 0, 0);
  }
  log_write(LOG_LEVEL_SYSTEM, "start_device() :Device started");
  return 0;
}

int hid_device::stop_device(const std::string& path) {
  ser_device* worker = find_worker_by_path(path);
  if (!worker) {
    log_write(LOG_LEVEL_ERROR, "stop_device() : Unable to start. Device <%s> hasn't been configured properly.",
              path.c_str());
    return -1;
  }
  worker->plugin.OnEvent("", 102, 0, 0);
  worker->stop();
  if (worker->endpoints.empty() || !worker->endpoints.front()->ctsShown) {
    worker->setCTS(0);
    for (auto& e : worker->endpoints) e->update_dsr();
  } else {
    // cts_state: with the device gone the port shows CTS on again.
    for (auto& e : worker->endpoints) e->update_cts();
  }
  log_write(LOG_LEVEL_SYSTEM, "stop_device() : Device %s stopped.", path.c_str());
  return 0;
}

void hid_device::unload_plugins() {
  for (auto& w : workers_) w->plugin.unload();
}

void hid_device::stop_all() {
  for (auto& w : workers_) w->stop();
}

// Closing comes first, then the names leave the port table, and only then are the workers deleted.
// A second call, such as the one from the destructor, finds no workers and does nothing.
void hid_device::destroy_all() {
  for (auto& w : workers_) {
    w->close();
    port_table().remove_worker(w.get());
  }
  workers_.clear();
}
