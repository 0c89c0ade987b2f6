// Driver start-up, the device list, port creation and deletion, open/close and
// the file requests, the timeout threads and the driver lock.
#include "driver/driver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "driver/trace.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tuvaro {

namespace {

// The dispatcher reaches port P by the name "BackDoor." + P.
std::string back_door_name(std::string_view port) { return "BackDoor." + std::string(port); }

// Folds only A to Z, byte by byte and without the locale, so "COM3" equals "com3" while bytes
// outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fa = static_cast<unsigned char>(a[i]), fb = static_cast<unsigned char>(b[i]);
    if (fa >= 'A' && fa <= 'Z') fa = static_cast<unsigned char>(fa - 'A' + 'a');
    if (fb >= 'A' && fb <= 'Z') fb = static_cast<unsigned char>(fb - 'A' + 'a');
    if (fa != fb) return false;
  }
  return true;
}

// Port names become file names and registry key names: a name that would
// leave its directory or key ("/", "\", "." or "..") or holds control
// characters is refused. The counted name has room for 100 characters.
bool valid_port_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned value keeps bytes from 0x80 up out of the control-character test; as a signed
    // char, 0xE9 would be negative and so count as below 0x20.
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// The six pending-request records of a port, in the order a deleted port's
// requests are cancelled; `kind` names the record in the traces.
struct PendingSlot {
  RequestPtr* irp;
  const char* kind;
};
// The entries point into the device itself, so moving a request out through `irp` empties the real
// record. Use them under the driver lock and only while the device lives.
std::array<PendingSlot, 6> pending_slots(Device& d) {
  return {{{&d.PendingRead.irp, "Read"},
           {&d.PendingWrite.irp, "Write"},
           {&d.PendingBackDoorRead.irp, "BackDoorRead"},
           {&d.PendingBackDoorWrite.irp, "BackDoorWrite"},
           {&d.PendingEvent.irp, "Event"},
           {&d.PendingWaitChanges.irp, "WaitChanges"}}};
}

}  // namespace

// Scoped driver lock. Requests completed while it is held are handed to the
// completion callback after it has been released.
class Driver::Locked {
 public:
  // The const_cast lets const queries take the lock too. The mutex is not recursive, so a thread
  // that holds one Locked must not create another or call a method that does.
  explicit Locked(const Driver& d) : d_(const_cast<Driver&>(d)), lock_(d_.lock_) {}
  ~Locked() {
    if (lock_.owns_lock()) d_.deliver_deferred(lock_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Driver& d_;
  std::unique_lock<std::mutex> lock_;
};

// Releases `lock`, delivers what was completed meanwhile, and leaves the lock
// released.
void Driver::deliver_deferred(std::unique_lock<std::mutex>& lock) {
  std::vector<RequestPtr> done;
  // Swapped out while the lock is still held, so each request has one deliverer. The callback may
  // then call dispatch(), which locks again and fills a fresh list.
  done.swap(deferred_);
  lock.unlock();
  for (auto& r : done) on_complete_(std::move(r));
}

Driver::Driver(Options options, CompletionFn on_complete)
    : options_(std::move(options)), on_complete_(std::move(on_complete)) {
  // With a zero tick, `passed` in advance_clock() would not grow and its loop would not end.
  if (options_.tick_ms == 0) options_.tick_ms = 1;
  // Calling an empty std::function throws, so a missing callback is replaced by one that just
  // destroys the request.
  if (!on_complete_) on_complete_ = [](RequestPtr) {};
}

// Unloading joins the timeout threads while the lock and the other members still exist; destroying
// a joinable std::thread would terminate the process.
Driver::~Driver() { VspUnload(); }

// The caller holds the driver lock. The request is only queued here and goes out when the lock is
// released. Moving the pointer in leaves the caller's record null, which marks that record as
// free.
void Driver::complete(RequestPtr r, NTSTATUS status, uint32_t information) {
  r->status = status;
  r->information = information;
  deferred_.push_back(std::move(r));
}

NTSTATUS Driver::DriverEntry() {
  TraceRoutine tr("DriverEntry");
  {
    Locked l(*this);
    if (!devices_.empty()) return STATUS_UNSUCCESSFUL;  // already started
  }
  std::string params = options_.service_key + "\\Parameters";
  initial_tx_size_ = initial_rx_size_ = kDefaultQueueSize;
  if (!options_.registry || options_.registry->query_dword(params, "InitialTxQueSize", &initial_tx_size_) != 0) {
    VSP_TRACE("Error: RtlQueryRegisterValues() failed - InitialTxQueSize");
    // Stored again so that a failed query cannot leave some other value behind.
    initial_tx_size_ = kDefaultQueueSize;
  }
  if (!options_.registry || options_.registry->query_dword(params, "InitialRxQueSize", &initial_rx_size_) != 0) {
    VSP_TRACE("Error: RtlQueryRegisterValues() failed - InitialRxQueSize");
    initial_rx_size_ = kDefaultQueueSize;
  }

  auto control = std::make_shared<Device>();
  control->bControlPort = true;
  control->name = dravik::kControlDeviceName;
  {
    Locked l(*this);
    devices_.push_back(control);
  }

  if (options_.registry) {
    // Tries Port0 to Port99; a gap in the numbering does not end the search.
    for (int n = 0; n <= 99; ++n) {
      std::string port;
      if (options_.registry->query_string(kEnumKey, "Port" + std::to_string(n), &port) != 0 || port.empty())
        continue;
      VSP_TRACE("    Found %s", port.c_str());
      uint32_t tag = 0;
      if (options_.registry->query_dword(std::string(kEnumKey) + "\\" + port, "ProvSpec", &tag) != 0 ||
          tag != dravik::kProvSpecTag)
        continue;
      VSP_TRACE("    %s belongs to this VSP framework", port.c_str());
      // The result is ignored, so a port that cannot be recreated neither stops the ones after it
      // nor fails the start.
      VspCreateDevice(port, initial_tx_size_, initial_rx_size_);
    }
  }
  return STATUS_SUCCESS;
}

// The caller holds the driver lock. The control device is passed over, so port_name_request()
// cannot report or delete it as a port.
DevicePtr Driver::find_port_locked(std::string_view name) const {
  for (const auto& d : devices_)
    if (!d->bControlPort && same_name(d->name, name)) return d;
  return nullptr;
}

// The returned pointer keeps the object alive, not the port in service: once it has been deleted,
// dispatch() sees `deleted` and refuses new work.
DevicePtr Driver::find_device(std::string_view name) const {
  Locked l(*this);
  for (const auto& d : devices_)
    if (same_name(d->name, name)) return d;
  return nullptr;
}

DevicePtr Driver::control_device() const {
  Locked l(*this);
  for (const auto& d : devices_)
    if (d->bControlPort) return d;
  return nullptr;
}

std::vector<std::string> Driver::port_names() const {
  Locked l(*this);
  std::vector<std::string> names;
  for (const auto& d : devices_)
    if (!d->bControlPort) names.push_back(d->name);
  return names;
}

// On failure RxQ may already have grown, so the device has to be discarded, as VspCreateDevice()
// does.
bool Driver::AllocateTxRxQues(Device& d, uint32_t tx_size, uint32_t rx_size) {
  if (!d.RxQ.grow(rx_size)) {
    VSP_TRACE("<ERROR: Allocate RxQ>");
    return false;
  }
  return d.TxQ.grow(tx_size);
}

NTSTATUS Driver::VspCreateDevice(std::string_view name_in, uint32_t tx_size, uint32_t rx_size) {
  TraceRoutine tr("VspCreateDevice");
  std::string name(name_in);
  if (!valid_port_name(name)) {
    VSP_TRACE("Error: invalid port name");
    return STATUS_OBJECT_NAME_INVALID;
  }
  // Held until the return, because the driver lock is dropped between the name checks and the
  // final push_back. Without it two callers could both pass the checks with the same name.
  std::lock_guard<std::mutex> admin(admin_mutex_);
  {
    Locked l(*this);
    for (const auto& d : devices_)
      if (same_name(d->name, name)) {
        VSP_TRACE("Error: Device Exists");
        return STATUS_INVALID_DEVICE_REQUEST;
      }
    // Every port also has its back-door name; no name may stand for two
    // devices, or an open by one name would reach the other port.
    const std::string back_door = back_door_name(name);
    // With COM3 present, a new "BackDoor.COM3" fails the second test; with a port called
    // "BackDoor.COM3" present, a new COM3 fails the first.
    for (const auto& d : devices_)
      if (same_name(d->name, back_door) || (!d->bControlPort && same_name(back_door_name(d->name), name))) {
        VSP_TRACE("Error: IoCreateSymbolicLink() - BackDoor File");
        return STATUS_OBJECT_NAME_COLLISION;
      }
  }

  auto dev = std::make_shared<Device>();
  dev->name = name;
  if (options_.links) {
    NTSTATUS st = options_.links->create_port_links(name);
    if (!platform::nt_success(st)) {
      VSP_TRACE("Error: IoCreateSymbolicLink()");
      return st;
    }
  }
  // Takes back what is visible outside the driver. Failures after this point run it before
  // returning, or the name would stay listed for a port that does not exist.
  auto undo = [&] {
    if (options_.registry) options_.registry->delete_value(kSerialCommKey, name);
    if (options_.links) options_.links->delete_port_links(name);
  };
  if (options_.registry) {
    if (options_.registry->set_string(kSerialCommKey, name, name) != 0) {
      VSP_TRACE("Error: RtlWriteRegistryValue() - SerialComm");
      undo();
      return STATUS_UNSUCCESSFUL;
    }
    // DriverEntry() recreates a listed port only if it finds this tag. A failed write is just
    // traced and the creation goes on.
    if (options_.registry->set_dword(std::string(kEnumKey) + "\\" + name, "ProvSpec", dravik::kProvSpecTag) != 0)
      VSP_TRACE("Error: RtlWriteRegistryValue() - ProvSpec");
  }

  // Initial settings of a new port.
  dev->BaudRate = 115200;
  dev->LineControl = SERIAL_LINE_CONTROL{0, 0, 8};
  dev->PendingRead.interval = MAXDWORD;
  if (!AllocateTxRxQues(*dev, tx_size, rx_size)) {
    VSP_TRACE("Error: %x in AllocateTxRxQues", static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
    undo();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Both limits derive from the queue and so must follow its allocation: an RxQ size of 8000 gives
  // an XonLimit of 4000 and an XoffLimit of 1000.
  dev->HandFlow.XonLimit = static_cast<int32_t>(dev->RxQ.size() / 2);
  dev->HandFlow.XoffLimit = static_cast<int32_t>(dev->RxQ.size() / 8);

  if (!options_.manual_clock) {
    // std::thread reports failure by throwing; it is turned into a status here so that the links
    // and the registry value are removed first.
    try {
      start_timeout_thread(dev);
    } catch (const std::system_error& e) {
      VSP_TRACE("Error: PsCreateThread() Status: %xh", static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
      undo();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Listed last, so lookups by name cannot find a half-built port and the failure paths above have
  // nothing to take off the list. The thread already running just sleeps, as no request is pending
  // yet.
  Locked l(*this);
  devices_.push_back(std::move(dev));
  return STATUS_SUCCESS;
}

NTSTATUS Driver::VspDeleteDevice(const DevicePtr& dev) {
  TraceRoutine tr("VspDeleteDevice");
  if (!dev) return STATUS_UNSUCCESSFUL;
  // The cancelled requests are handed back once the device lists are free
  // again, so a completion callback may add or delete ports.
  std::vector<RequestPtr> finished;
  {
    std::lock_guard<std::mutex> admin(admin_mutex_);
    {
      Locked l(*this);
      // Several callers may hold the same pointer; the one that comes second finds the device
      // marked or gone and fails instead of joining the thread again.
      if (dev->deleted || std::find(devices_.begin(), devices_.end(), dev) == devices_.end())
        return STATUS_UNSUCCESSFUL;
      dev->deleted = true;  // from here on new requests are refused
      // Set under the lock with which the thread tests it, so the notification cannot fall between
      // that test and the wait.
      dev->bCloseTimeoutThread = true;
      dev->timer_cv.notify_all();
    }
    // Joined with the driver lock released, because the thread needs that lock to wake up and
    // leave. The control device and ports on the manual clock have no thread to join.
    if (dev->timeout_thread.joinable()) dev->timeout_thread.join();
    {
      Locked l(*this);
      // Requests have been refused since `deleted` was set, so the records emptied here stay
      // empty.
      cancel_all(*dev, true);
      // Reads that were only waiting out the read file timing are finished.
      for (auto& dc : dev->delayed) deferred_.push_back(std::move(dc.irp));
      dev->delayed.clear();
      // Searched for anew, since the lock was released for the join and an earlier iterator might
      // no longer be valid. The device is still listed, because removal happens only here, under
      // admin_mutex_.
      devices_.erase(std::find(devices_.begin(), devices_.end(), dev));
      // Leaves the Locked destructor nothing to deliver while admin_mutex_ is still held; a
      // callback that adds a port would otherwise block on that mutex.
      finished.swap(deferred_);
    }
    if (!dev->bControlPort) {
      if (options_.registry && options_.registry->delete_value(kSerialCommKey, dev->name) != 0)
        VSP_TRACE("Error: RtlDeleteRegistryValue() - SerialComm");
      if (options_.links) options_.links->delete_port_links(dev->name);
    }
  }
  for (auto& r : finished) on_complete_(std::move(r));
  return STATUS_SUCCESS;
}

void Driver::VspUnload() {
  TraceRoutine tr("VspUnload");
  std::vector<DevicePtr> all;
  {
    Locked l(*this);
    // Works on a copy, because VspDeleteDevice() takes the lock itself and erases from devices_. A
    // second unload finds the list empty and does nothing.
    all = devices_;
  }
  for (auto& d : all) VspDeleteDevice(d);
}

void Driver::cancel_all(Device& d, bool trace) {
  for (const PendingSlot& slot : pending_slots(d)) {
    if (!*slot.irp) continue;
    if (trace)
      VSP_TRACE("Cleanup is Cancelling -> Pending%s.pIrp: %llx", slot.kind,
                static_cast<unsigned long long>((*slot.irp)->id));
    complete(std::move(*slot.irp), STATUS_CANCELLED, 0);  // VspCancelIrp
  }
}

bool Driver::cancel(const DevicePtr& dev, uint64_t id) {
  if (!dev) return false;
  Locked l(*this);
  for (const PendingSlot& slot : pending_slots(*dev)) {
    // A request that was completed earlier has left its record, so a late cancel returns false
    // rather than completing it twice.
    if (*slot.irp && (*slot.irp)->id == id) {
      VSP_TRACE("Was Pending %s, pIrpToCancel = %llx", slot.kind, static_cast<unsigned long long>(id));
      complete(std::move(*slot.irp), STATUS_CANCELLED, 0);
      return true;
    }
  }
  return false;
}

void Driver::cancel_file(const DevicePtr& dev, uint64_t file) {
  if (!dev) return;
  Locked l(*this);
  // Goes through all records without stopping at a match, as one handle may have a read, a write
  // and a wait pending together.
  for (const PendingSlot& slot : pending_slots(*dev))
    if (*slot.irp && (*slot.irp)->file == file) complete(std::move(*slot.irp), STATUS_CANCELLED, 0);
}

NTSTATUS Driver::dispatch(const DevicePtr& dev, RequestPtr r) {
  if (!r) return STATUS_INVALID_PARAMETER;
  r->information = 0;
  // The port-name requests create and delete devices, which is done with the
  // driver lock released.
  if (dev && r->major == MajorFunction::DeviceControl) {
    switch (r->control_code) {
      case IOCTL_CONTROL_GET_OPEN_COUNT:
      case IOCTL_BACK_DOOR_ADD_PORT:
      case IOCTL_BACK_DOOR_DELETE_PORT:
      case IOCTL_CONTROL_IS_VIRTUAL_PORT: {
        TraceRoutine tr("VspComDispatch");
        // The request is only lent to this call, which takes and releases the driver lock as it
        // needs; ownership stays here for the completion below.
        NTSTATUS st = port_name_request(dev, *r);
        if (!platform::nt_success(st))
          VSP_TRACE("*** Status: %xh, Ioctl: %x ***", static_cast<unsigned>(st), r->control_code);
        // Read before the move: inside the call to complete(), `r` could already be null when its
        // field is evaluated.
        uint32_t info = r->information;
        Locked l(*this);
        complete(std::move(r), st, info);
        return st;
      }
      default:
        break;
    }
  }

  Locked l(*this);
  if (!dev || dev->deleted) {
    // A handle outlived its device: closing it is fine, nothing else is.
    NTSTATUS st = r->major == MajorFunction::Close || r->major == MajorFunction::Cleanup ? STATUS_SUCCESS
                                                                                         : STATUS_NO_SUCH_DEVICE;
    complete(std::move(r), st, 0);
    return st;
  }
  Device& d = *dev;
  NTSTATUS st;
  // The read, write and device control routines get the pointer by reference, so they can move the
  // request into a pending record and leave `r` null. The others only borrow it and finish at
  // once.
  switch (r->major) {
    case MajorFunction::Create: st = VspOpen(d, *r); break;
    case MajorFunction::Close: st = VspClose(d, *r); break;
    case MajorFunction::Cleanup: st = STATUS_SUCCESS; break;
    case MajorFunction::FlushBuffers: st = STATUS_SUCCESS; break;  // VspFlush
    case MajorFunction::QueryInformation: st = VspQueryInformationFile(*r); break;
    case MajorFunction::SetInformation: st = VspSetInformationFile(*r); break;
    case MajorFunction::Read: st = VspRead(d, r); break;
    case MajorFunction::Write: st = VspWrite(d, r); break;
    case MajorFunction::DeviceControl: st = VspComDispatch(d, r); break;
    default:
      VSP_TRACE("<Error: Invalid MajorFunction: %xh>", static_cast<unsigned>(r->major));
      st = STATUS_SUCCESS;
      break;
  }
  // A request that was finished (not parked in a record) goes back now; a read
  // waiting out its read file timing has already been parked with its status.
  if (r && st != STATUS_PENDING) {
    uint32_t info = r->information;
    complete(std::move(r), st, info);
  }
  // The request may have started a countdown while the port's thread was asleep without a timeout.
  wake_timeout_thread(d);
  return st;
}

NTSTATUS Driver::VspOpen(Device& d, Request&) {
  TraceRoutine tr("VspOpen");
  if (!d.bControlPort) {
    // Two opens at most: the count goes from 0 to 1 to 2, and a third is refused until a close
    // brings it down.
    if (d.OpenCount >= 2) return STATUS_INSUFFICIENT_RESOURCES;
    ++d.OpenCount;
    // Data already in TxQ was announced to an earlier holder (a dispatcher
    // that may have died before reading it); tell this one too, or a full
    // TxQ would keep the port silent for good.
    ProcessWaitChanges(d, VSP_EVENT_OPEN_CLOSE | (d.TxQ.empty() ? 0u : VSP_EVENT_TX_DATA));
  }
  return STATUS_SUCCESS;
}

NTSTATUS Driver::VspClose(Device& d, Request&) {
  TraceRoutine tr("VspClose");
  if (!d.bControlPort) {
    if (d.OpenCount > 0) --d.OpenCount;  // a close never takes the count below 0
    ProcessWaitChanges(d, VSP_EVENT_OPEN_CLOSE);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Driver::VspQueryInformationFile(Request& r) {
  // Size of the fixed structure for the class; 0 stands for a class that is not supported.
  uint32_t size = r.info_class == FILE_STANDARD_INFORMATION_CLASS   ? 24
                  : r.info_class == FILE_POSITION_INFORMATION_CLASS ? 8
                                                                    : 0;
  if (size == 0) {
    VSP_TRACE("<Error: VspQueryInformationFile ()>");
    return STATUS_INVALID_PARAMETER;
  }
  // Checks the caller's length and the real buffer, since the memset below writes `size` bytes: 16
  // bytes offered for the 24-byte class are refused.
  if (r.output_length < size || r.buffer.size() < size) return STATUS_BUFFER_TOO_SMALL;
  std::memset(r.data(), 0, size);
  r.information = size;
  return STATUS_SUCCESS;
}

NTSTATUS Driver::VspSetInformationFile(Request& r) {
  // Setting the end of file or the allocation has no effect on a port, so it is accepted and
  // ignored.
  if (r.info_class == FILE_END_OF_FILE_INFORMATION_CLASS || r.info_class == FILE_ALLOCATION_INFORMATION_CLASS)
    return STATUS_SUCCESS;
  VSP_TRACE("<Error: VspSetInformationFile ()>");
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS Driver::port_name_request(const DevicePtr& dev, Request& r) {
  (void)dev;
  const uint32_t code = r.control_code;
  const bool wants_count = code == IOCTL_CONTROL_GET_OPEN_COUNT || code == IOCTL_CONTROL_IS_VIRTUAL_PORT;
  if (wants_count && r.output_length != 4) return STATUS_INVALID_PARAMETER;
  // The name must be NUL-terminated inside the input.
  uint32_t in = std::min<uint32_t>(r.input_length, static_cast<uint32_t>(r.buffer.size()));
  const void* nul = in ? std::memchr(r.data(), 0, in) : nullptr;
  if (!nul) return STATUS_INVALID_PARAMETER;
  // Stops at the first NUL, found above, so input bytes after it are ignored.
  std::string name(reinterpret_cast<const char*>(r.data()));
  if (name.size() > dravik::kMaxPortNameLength) {
    VSP_TRACE("Error: Port Name too long");
    return STATUS_INVALID_PARAMETER;
  }
  DevicePtr port;
  {
    // The lock covers just the lookup, because VspCreateDevice() and VspDeleteDevice() take it
    // themselves.
    Locked l(*this);
    port = find_port_locked(name);
  }
  // Overwrites the start of the input, which is fine as the name has already been copied out.
  auto reply = [&](uint32_t v) {
    std::memcpy(r.data(), &v, 4);
    r.information = 4;
  };
  switch (code) {
    case IOCTL_CONTROL_GET_OPEN_COUNT: {
      // An unknown port answers 0 with success, the same as a port nobody has open.
      uint32_t count = 0;
      if (port) {
        Locked l(*this);
        count = port->OpenCount;
      }
      reply(count);
      return STATUS_SUCCESS;
    }
    case IOCTL_CONTROL_IS_VIRTUAL_PORT:
      reply(port ? 1 : 0);
      return STATUS_SUCCESS;
    case IOCTL_BACK_DOOR_ADD_PORT: {
      VSP_TRACE("<Note: Creating Device %s to driver>", name.c_str());
      // An existing name is not checked here; VspCreateDevice() refuses it with
      // STATUS_INVALID_DEVICE_REQUEST.
      NTSTATUS st = VspCreateDevice(name, kAddedPortQueueSize, kAddedPortQueueSize);
      if (st == STATUS_SUCCESS) VSP_TRACE("<VspCreateDevice Returned STATUS_SUCCESS>");
      return st;
    }
    case IOCTL_BACK_DOOR_DELETE_PORT: {
      if (!port) return STATUS_UNSUCCESSFUL;
      uint32_t count;
      {
        Locked l(*this);
        count = port->OpenCount;
      }
      if (count != 0) {
        VSP_TRACE("Error: Port %s is Open, Count: %u", name.c_str(), count);
        return STATUS_UNSUCCESSFUL;
      }
      return VspDeleteDevice(port);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

uint32_t Driver::front_door_read(const DevicePtr& device, uint8_t* dst, uint32_t max) {
  if (!device) return 0;
  Locked lock(*this);
  Device& d = *device;
  if (d.bControlPort || d.deleted) return 0;
  uint32_t copied = d.RxQ.get(dst, max);
  // Announced only by the read that takes the last byte: 10 queued bytes read 4 at a time give 4,
  // 4 and 2, and just the third raises the event. Reading an empty queue raises nothing.
  if (copied > 0 && d.RxQ.empty()) ProcessWaitChanges(d, VSP_EVENT_RX_EMPTY);
  return copied;
}

uint32_t Driver::rx_room(const DevicePtr& device, uint32_t* size) const {
  if (size) *size = 0;
  if (!device) return 0;
  Locked lock(*this);
  const Device& d = *device;
  if (d.bControlPort || d.deleted) return 0;
  if (size) *size = d.RxQ.size();
  return d.RxQ.space();
}

uint32_t Driver::back_door_put(const DevicePtr& device, const uint8_t* src, uint32_t length) {
  if (!device || length == 0) return 0;
  Locked lock(*this);
  Device& d = *device;
  if (d.bControlPort || d.deleted) return 0;
  const uint32_t inserted = rx_insert(d, src, length);
  wake_timeout_thread(d);
  return inserted;
}

// --- timeout threads and the clock ---

bool Driver::armed(const Device& d) const {
  // A record left over without a request does not count, whatever its countdown holds.
  auto write_counts = [](const PendingWriteRecord& w) {
    return w.irp && (w.countdown == COMPLETE_AT_NEXT_TICK || (w.countdown != NO_COUNTDOWN && w.countdown >= 0));
  };
  // An interval that still waits for its first byte does not count, so the thread can sleep until
  // data arrives instead of ticking for nothing.
  auto read_counts = [](const PendingReadRecord& rd) {
    return rd.irp && ((rd.total_countdown != NO_COUNTDOWN && rd.total_countdown >= 0) ||
                      (rd.interval_countdown != NO_COUNTDOWN &&
                       rd.interval_countdown != START_COUNTDOWN_AFTER_1ST_BYTE && rd.interval_countdown >= 0));
  };
  return write_counts(d.PendingWrite) || write_counts(d.PendingBackDoorWrite) || read_counts(d.PendingRead) ||
         read_counts(d.PendingBackDoorRead) || !d.delayed.empty();
}

void Driver::wake_timeout_thread(Device& d) {
  // A ticking thread tests armed() after every tick and needs no call; only a sleeping one has to
  // be notified.
  if (!d.ticking && armed(d)) d.timer_cv.notify_one();
}

void Driver::start_timeout_thread(const DevicePtr& dev) {
  // Captures a plain pointer, so the thread does not keep its own device alive. That relies on
  // VspDeleteDevice() joining the thread before it lets go of the device.
  dev->timeout_thread = std::thread([this, d = dev.get()] { timeout_thread(d); });
}

// VspTimeoutThread: ticks every tick_ms while a countdown runs, sleeps
// without a timeout while none does.
void Driver::timeout_thread(Device* d) {
  const auto period = std::chrono::milliseconds(options_.tick_ms);
  std::unique_lock<std::mutex> lk(lock_);
  while (!d->bCloseTimeoutThread) {
    if (!armed(*d)) {
      d->ticking = false;
      // The predicate is tested before sleeping and after each wake-up, so a countdown armed
      // earlier is not missed and a spurious wake-up is harmless.
      d->timer_cv.wait(lk, [&] { return d->bCloseTimeoutThread || armed(*d); });
      continue;
    }
    d->ticking = true;
    auto next = std::chrono::steady_clock::now() + period;
    while (!d->bCloseTimeoutThread && armed(*d)) {
      // Releases the lock while waiting. Only closing ends the wait early; a notification for a
      // new request does not shorten the tick.
      d->timer_cv.wait_until(lk, next, [&] { return d->bCloseTimeoutThread; });
      if (d->bCloseTimeoutThread) break;
      tick(*d, static_cast<int32_t>(options_.tick_ms));
      ++d->ticks;
      // Runs the callbacks on this thread with the lock released. The device may have changed by
      // the time it is taken again, so the loop tests its conditions anew.
      deliver_deferred(lk);
      lk.lock();
      // A periodic timer does not make up for missed periods.
      auto now = std::chrono::steady_clock::now();
      next += period;
      // With a period of 10 and a tick due at 100, finishing at 135 gives 110, which is past, so
      // the next is due at 145. Finishing at 105 keeps 110, so short delays do not add up.
      if (next < now) next = now + period;
    }
  }
  d->ticking = false;
  VSP_TRACE("<bCloseTimeoutThread>");
  VSP_TRACE("<VspTimeoutThreadSayingGoodbye>");
}

void Driver::advance_clock(uint32_t ms) {
  // Only whole ticks pass: with tick_ms 10, 25 ms make two steps and the last 5 are dropped. The
  // lock is released after each step, so completions of one step are delivered before the next
  // begins.
  for (uint32_t passed = 0; passed + options_.tick_ms <= ms; passed += options_.tick_ms) {
    Locked l(*this);
    for (auto& d : devices_)
      if (!d->bControlPort && armed(*d)) {
        tick(*d, static_cast<int32_t>(options_.tick_ms));
        ++d->ticks;
      }
  }
}

bool Driver::countdown_active(const DevicePtr& dev) const {
  Locked l(*this);
  return dev && armed(*dev);
}

// On the manual clock `ticking` stays false, so this then just tells that no countdown is running.
bool Driver::timeout_thread_idle(const DevicePtr& dev) const {
  Locked l(*this);
  return dev && !dev->ticking && !armed(*dev);
}

uint64_t Driver::tick_count(const DevicePtr& dev) const {
  Locked l(*this);
  return dev ? dev->ticks : 0;
}

}  // namespace tuvaro
