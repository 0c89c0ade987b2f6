// The steps of ServiceStart and ServiceStop that belong to the service's life
// rather than to the ports: status reports, the stop event and its wait, the
// registry preparation, the virtual-port API start, and the console replay.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include <dravik/vspapi.h>

#include "dispatcher/config/log.h"
#include "dispatcher/core/device_factory.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/core/vsp_comm.h"
#include "dispatcher/devices/hid_base_dev.h"
#include "dispatcher/host/console.h"
#include "dispatcher/host/process_state.h"
#include "dispatcher/host/service.h"
#include "dispatcher/host/service_control.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/version_info.h"

namespace {

constexpr uint32_t kWaitHintMs = 3000;
constexpr const char* kEnumKey = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum\\";

// The product version text of a file's note, "undefined" without one.
std::string product_version_of(const std::string& path) {
  platform::VersionReader r;
  if (path.empty() || r.read_version(path.c_str()) != 0) return "undefined";
  return r.product_version_text();
}

// The library as loaded into this process.
std::string dravik_path() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&cVspApiSetOnMessageCallback), &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

// The driver daemon the library starts: next to this program, else on PATH.
std::string tuvaro_path() { return platform::find_executable("tuvaro", {platform::self_exe_dir()}); }

// One replay of recorded scanner data into the replay device.
void console_replay() {
  ProcessState& ps = process_state();
  char name[32];
  std::snprintf(name, sizeof name, "data/Chunk_%02u.bin", ps.replayCounter);
  FILE* f = std::fopen(name, "rb");
  if (!f) {
    log_write(LOG_LEVEL_SYSTEM, "Unable to open inp. file");
    return;
  }
  std::vector<unsigned char> block;
  unsigned char chunk[1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) block.insert(block.end(), chunk, chunk + n);
  std::fclose(f);
  if (auto* hid = dynamic_cast<devices::HidBaseDev*>(console_replay_device()))
    hid->FakeRead(block.data(), static_cast<uint32_t>(block.size()));
  ++ps.replayCounter;
}

}  // namespace

void report_service_state(uint32_t state) {
  if (!process_state().consoleMode) ReportStatus(state, 0, kWaitHintMs);
}

void prepare_stop_and_registry() {
  process_state().stopEvent.reset();
  std::string error;
  auto store = platform::RegistryStore::open_default(&error);
  if (!store || store->create_key(kEnumKey) != 0)
    log_write(LOG_LEVEL_ERROR, "CreateBrevaultRegKeys() Unable to create key %s", kEnumKey);
}

void start_vsp_api() {
  cVspApiSetOnMessageCallback(&vsp_message_callback);
  InitApplication(nullptr);
  process_state().vspReady = true;
}

void write_versions() {
  if (!process_state().vspReady) return;
  const std::string driver_text = product_version_of(tuvaro_path());
  const std::string dll_text = product_version_of(dravik_path());
  cVspApi api;
  uint32_t version = 0;
  uint32_t rc = api.DllVersion(&version);
  if (rc != 0) log_write(LOG_LEVEL_ERROR, "VSP DllVersion failed with error %i", static_cast<int>(rc));
  else log_write(LOG_LEVEL_NOTIFY, "Dravik.dll Version: %02.2f/%s", version / 100.0, dll_text.c_str());
  rc = api.DriverVersion(&version);
  if (rc != 0) log_write(LOG_LEVEL_ERROR, "VSP DriverVersion failed with error %i", static_cast<int>(rc));
  else log_write(LOG_LEVEL_NOTIFY, "Tuvaro.sys Version: %02.2f/%s", version / 100.0, driver_text.c_str());
}

void wait_for_stop() {
  ProcessState& ps = process_state();
  if (ConsoleHost* console = ConsoleHost::current()) {
    // "r" replays while there is a replay device; any other key ends the run.
    while (console->wait_key() == 'r' && console_replay_device()) console_replay();
    return;
  }
  accept_service_controls();
  if (!ps.stopEvent.wait(-1))
    log_write(LOG_LEVEL_ERROR, "ServiceStart() : Waiting for the event failed, GLE() = %u",
              static_cast<unsigned>(ps.stopEvent.error() ? ps.stopEvent.error() : errno));
}

void signal_stop_event() { process_state().stopEvent.set(); }

void watch_port_workers(bool on) {
  if (!on) {
    set_service_alive_probe(nullptr);
    return;
  }
  // Installed once the ports are built and removed before they go: the
  // table's worker list does not change in between.
  set_service_alive_probe([] {
    bool alive = true;
    // Every worker is looked at each round: each keeps count of its own rounds.
    for (const auto& worker : device_table().workers())
      alive = worker->threads_progress() && worker->threads_alive() && alive;
    return alive;
  });
}

