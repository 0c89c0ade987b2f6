#include "dispatcher/host/notifications.h"

#include <dirent.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "dispatcher/config/log.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/devices/hid_enum.h"
#include "platform/paths.h"

namespace {

// At least one digit must follow the prefix: "hidraw0" passes, while "hidraw" and "hidraw1a" do
// not.
bool is_hidraw_name(std::string_view name) {
  return name.size() > 6 && name.compare(0, 6, "hidraw") == 0 &&
         name.find_first_not_of("0123456789", 6) == std::string_view::npos;
}

}  // namespace

void on_arrival(hid_device& table, const std::string& path) {
  log_write(LOG_LEVEL_SYSTEM, "ARRIVAL : DevPath %s", path.c_str());
  devices::HidDeviceInfo info;
  if (info.ReadFromPath(path) != 0) return;
  log_write(LOG_LEVEL_NOTIFY, "        VID: 0x%x, PID: 0x%x, Manuf: '%s', Prod: '%s', SN: '%s'", info.vendorId,
            info.productId, info.manufacturer.c_str(), info.product.c_str(), info.serialNumber.c_str());
  // Keyboards and mice are never bound to a port, here as at start-up.
  if (devices::IsWellKnownClass(devices::ClassGuidFromCaps(info.caps))) {
    log_write(LOG_LEVEL_WARN, "Well known GUID, skiping");
    return;
  }
  ser_device* worker = table.find_worker(info.vendorId, info.productId, info.product, info.serialNumber);
  log_write(LOG_LEVEL_NOTIFY, "        Device %s", worker ? "found" : "not found");
  if (!worker) {
    log_write(LOG_LEVEL_SYSTEM, "        Device not found or not configured");
    return;
  }
  log_write(LOG_LEVEL_NOTIFY, "        Device addr: 0x%x, hidstatus %i",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(worker)), worker->running() ? 1 : 0);
  if (worker->running()) {
    const std::string served = worker->device_path();
    // The watch is set up before the start-up's enumeration: a node both
    // saw is served already.
    if (strcasecmp(served.c_str(), path.c_str()) == 0) {
      log_write(LOG_LEVEL_NOTIFY, "        Device %s is served already", path.c_str());
      return;
    }
    // A second device for a served port (two alike adapters, a section
    // without a serial number) leaves the port with the one it has.
    struct stat st{};
    if (::stat(served.c_str(), &st) == 0) {
      log_write(LOG_LEVEL_WARN, "        Device %s ignored: port %s is served by %s", path.c_str(),
                worker->name.c_str(), served.c_str());
      return;
    }
    // The served node is gone and its removal was missed: the port moves.
    log_write(LOG_LEVEL_SYSTEM, "        Device %s is gone, port %s moves to %s", served.c_str(),
              worker->name.c_str(), path.c_str());
    table.stop_device(served);
  }
  table.start_device(worker, path);
}

void on_removal(hid_device& table, const std::string& path) {
  log_write(LOG_LEVEL_SYSTEM, "REMOVAL : DevPath %s", path.c_str());
  if (!table.find_worker_by_path(path)) return;
  log_write(LOG_LEVEL_SYSTEM, "        Device found, trying to stop:");
  table.stop_device(path);
}

std::set<std::string> list_hidraw_nodes(const std::string& dir) {
  std::set<std::string> nodes;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (is_hidraw_name(e->d_name)) nodes.insert(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return nodes;
}

DeviceNotifications::~DeviceNotifications() { stop(); }

bool DeviceNotifications::start(const std::string& dir, Handler arrival, Handler removal) {
  if (thread_.joinable()) return true;
  dir_ = dir;
  arrival_ = std::move(arrival);
  removal_ = std::move(removal);
  platform::make_dirs(dir_, 0755);
  // The watch comes before the listing. A node created between the two is in known_ and in the
  // queue as well, and run() drops the queued event because insert() finds the path already there.
  inotify_ = std::make_unique<platform::Inotify>();
  if (!inotify_->valid() ||
      inotify_->add_watch(dir_, IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    log_write(LOG_LEVEL_ERROR, "Unable to watch %s for device arrival and removal: %s", dir_.c_str(),
              std::strerror(errno));
    inotify_.reset();
    return false;
  }
  // What is present now belongs to the start-up; only changes from here on.
  known_ = list_hidraw_nodes(dir_);
  // Clears the stop left by an earlier stop(); otherwise run() would end at its first check.
  stop_.reset();
  thread_ = std::thread([this] { run(); });
  return true;
}

void DeviceNotifications::stop() {
  // Setting the event wakes poll(). The join must come before the inotify object is released,
  // because run() holds a reference to it. Not to be called from a handler: the watching thread
  // would then join itself.
  stop_.set();
  if (thread_.joinable()) thread_.join();
  inotify_.reset();
}

// Compares the old set with a new listing, removals first. With known_ {hidraw0, hidraw1} and a
// listing of {hidraw1, hidraw2}, hidraw0 is removed, hidraw2 arrives and hidraw1 is left alone.
void DeviceNotifications::rescan() {
  std::set<std::string> now = list_hidraw_nodes(dir_);
  for (const auto& path : known_)
    if (!now.count(path)) removal_(path);
  for (const auto& path : now)
    if (!known_.count(path)) arrival_(path);
  known_ = std::move(now);
}

void DeviceNotifications::run() {
  platform::Inotify& inotify = *inotify_;
  while (!stop_.is_set()) {
    pollfd fds[2] = {{inotify.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_.is_set()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    bool overflow = false;
    bool ok = inotify.read_events([&](int, uint32_t mask, std::string_view name) {
      if (mask & IN_Q_OVERFLOW) {
        overflow = true;
        return;
      }
      // After an overflow the rest of the batch is skipped, as the new listing covers it.
      if (overflow || !is_hidraw_name(name)) return;
      std::string path = dir_ + "/" + std::string(name);
      if (mask & (IN_CREATE | IN_MOVED_TO)) {
        // The set decides whether a handler runs, so a repeated event for the same path has no
        // effect.
        if (known_.insert(path).second) arrival_(path);
      } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (known_.erase(path)) removal_(path);
      }
    });
    if (overflow) {
      log_write(LOG_LEVEL_WARN, "Device notifications overflowed; listing %s again", dir_.c_str());
      rescan();
    }
    if (!ok) {
      log_write(LOG_LEVEL_ERROR, "Device notifications failed: %s", std::strerror(errno));
      break;
    }
  }
}
