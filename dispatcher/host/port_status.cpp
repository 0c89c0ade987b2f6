// The snapshots the configuration pipe and the status socket send: copied
// from the device table as they are at that moment.
#include <strings.h>

#include "dispatcher/core/c_ipipe.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/host/config_pipe.h"
#include "dispatcher/host/trace_serve.h"

std::vector<ConfigRecord> config_records() {
  std::vector<ConfigRecord> records;
  for (const auto& w : device_table().workers()) {
    ConfigRecord r;
    r.name = w->name;
    r.devicePath = w->device_path();
    r.running = w->running();
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<PortCounters> port_counters() {
  std::vector<PortCounters> ports;
  for (const auto& w : device_table().workers()) {
    uint32_t error = w->device ? w->device->GetLastError() : 0;
    for (const auto& e : w->endpoints) {
      PortCounters c;
      c.port = e->name;
      c.kind = dynamic_cast<const c_ipipe*>(e.get()) ? "pipe" : "com";
      c.worker = w->name;
      c.workerRunning = w->running();
      c.devicePath = w->device_path();
      c.appOpen = e->appState.load() == vc_device::kAppOpen;
      c.bytesToApp = e->bytesToApp.load(std::memory_order_relaxed);
      c.bytesToDevice = w->bytes_to_device();
      c.dropped = e->dropped_bytes() + (e == w->endpoints.front() ? w->device_dropped_bytes() : 0);
      c.deviceErrors = w->read_errors();
      c.held = w->held_bytes();
      if (error) c.lastError = "error " + std::to_string(error);
      ports.push_back(std::move(c));
    }
  }
  return ports;
}

std::shared_ptr<TraceHub> find_trace_hub(const std::string& port, std::string& name) {
  for (const auto& w : device_table().workers())
    for (const auto& e : w->endpoints)
      if (strcasecmp(e->name.c_str(), port.c_str()) == 0) {
        name = e->name;
        return e->trace.hub();
      }
  return nullptr;
}
