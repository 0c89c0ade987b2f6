// cVspApi: the port side of the virtual-port API and its C entry points.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "platform/ntstatus.h"
#include "platform/paths.h"
#include "platform/winerror.h"
#include "portapi/src/vspapi_internal.h"

namespace dravik::internal {
namespace {

// Shared by all cVspApi objects in the process. While it is null, emit drops its messages.
std::atomic<VspMessageCallback> g_callback{nullptr};

constexpr int kCloseTimeoutMs = 5000;  // a daemon that does not answer is not waited for longer
constexpr int kMinHandshakeMs = 1000;  // shortest wait for the control device's answer
constexpr int kReconnectHandshakeMs = 2000;  // a restarted daemon answers once its ports exist again

// Guards g_policy, which is copied in and out whole, so a caller works on its own snapshot.
std::mutex g_policy_mu;
StartPolicy g_policy;

// One-shot switch: the next cVspApi constructor reads and clears it in one exchange, then behaves
// as if the allocation had failed.
std::atomic<bool> g_fail_allocation{false};

std::mutex g_debug_mu;
DebugSink g_debug_sink;
// Mirrors whether g_debug_sink holds a function, so debug_enabled can answer without taking
// g_debug_mu.
std::atomic<bool> g_debug_sink_set{false};
// Read once during static initialisation, so changing the variable later has no effect. Unset,
// empty and "0" all mean off.
const bool g_debug_env = [] {
  const char* v = std::getenv("KOLVANE_VSP_DEBUG");
  return v && *v && std::strcmp(v, "0") != 0;
}();

// The host shows nothing else; stderr stands in for the message box "VspApi".
void default_callback(const char* text) { std::fprintf(stderr, "VspApi: %s\n", text); }

// The driver's devices live below run/tuvaro; names compare without regard
// to case, as the driver's object names do. Only existing entries of that
// folder are ever returned, so a name cannot point anywhere else. Two entries
// that differ only in case are one name standing for two things: neither is
// taken.
std::string find_device(const std::string& wanted) {
  const std::string dir = platform::root_path("run/tuvaro");
  DIR* d = ::opendir(dir.c_str());
  // A missing folder gives the same empty result as an unknown name, and connect_device then
  // reports the object as not found.
  if (!d) return "";
  std::string found;
  int matches = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, wanted.c_str()) != 0) continue;
    found = dir + "/" + e->d_name;
    ++matches;
  }
  ::closedir(d);
  return matches == 1 ? found : "";
}

// Returns a live handle with *error 0, or null with *error nonzero; callers hand that error
// straight to the application.
std::shared_ptr<Handle> connect_device(const std::string& name, uint32_t* error,
                                       int timeout_ms = vspwire::kHandshakeTimeoutMs) {
  // Preset for the case where find_device yields no path and connect is never called.
  uint32_t status = static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND);
  std::string path = find_device(name);
  std::unique_ptr<vspwire::Client> c;
  if (!path.empty()) c = vspwire::Client::connect(path, status, timeout_ms);
  if (!c) {
    *error = platform::nt_status_to_win32(static_cast<NTSTATUS>(status));
    // A null handle must not come with error 0: Open returns this value directly, and its caller
    // would believe the port is open.
    if (*error == 0) *error = ERROR_GEN_FAILURE;
    return nullptr;
  }
  *error = 0;
  return std::make_shared<Handle>(std::move(c));
}

// A request sent and not yet answered.
struct Sent {
  std::shared_ptr<Handle> handle;  // null: nothing was sent
  uint64_t id = 0;
};

Sent submit_request(VspApiState* s, std::shared_ptr<Handle> VspApiState::*which, uint32_t code,
                    std::span<const uint8_t> input, uint32_t output_length, int pass_fd = -1) {
  // Submitting under the lock means a Close either sees the id (and cancels
  // it) or has already taken the handle away.
  std::lock_guard<std::mutex> lock(s->handle_lock);
  Sent sent;
  sent.handle = s->*which;
  if (!sent.handle) return sent;
  sent.id = sent.handle->client->submit(kMajorDeviceControl, code, input, output_length, 0, 0, pass_fd);
  sent.handle->in_flight.insert(sent.id);
  return sent;
}

// Second half of a request: blocks for the answer, retires the id and converts the NT status to a
// Win32 error. A request that was never sent gives ERROR_INVALID_HANDLE.
Outcome finish_request(VspApiState* s, const Sent& sent, uint32_t output_length) {
  Outcome o;
  if (!sent.handle) {
    o.error = ERROR_INVALID_HANDLE;
    return o;
  }
  vspwire::Reply r;
  // Waits without handle_lock. Holding it here would stop other threads from submitting, and
  // close_port could not get in to cancel this very request.
  sent.handle->client->wait(sent.id, r);
  {
    std::lock_guard<std::mutex> lock(s->handle_lock);
    sent.handle->in_flight.erase(sent.id);
  }
  o.error = platform::nt_status_to_win32(static_cast<NTSTATUS>(r.status));
  o.bytes = r.information;  // bytes returned, or for a write the bytes taken
  o.output = std::move(r.output);
  // Pads a short answer with zeros and never cuts a long one, so callers may copy output_length
  // bytes without a bounds check. If 4 bytes are asked for and 1 arrives, output has 4 bytes while
  // o.bytes still holds the driver's count; length checks must therefore use o.bytes, not
  // output.size().
  o.output.resize(std::max<size_t>(o.output.size(), output_length));
  return o;
}

// The blocking round trip, for callers with nothing to do between sending and waiting. Write uses
// the two halves itself to trace around each.
Outcome send_request(VspApiState* s, std::shared_ptr<Handle> VspApiState::*which, uint32_t code,
                     std::span<const uint8_t> input, uint32_t output_length) {
  return finish_request(s, submit_request(s, which, code, input, output_length), output_length);
}

// Only a snapshot: another thread may close the port right after it. The request then finds no
// handle and ends with ERROR_INVALID_HANDLE instead of ERROR_OPEN_FAILED.
bool port_open(VspApiState* s) {
  std::lock_guard<std::mutex> lock(s->handle_lock);
  return s->hVsp != nullptr;
}

// Closes the back door; requests still in flight on it end now (their callers
// hold the handle until they have their answer).
void close_port(VspApiState* s) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(s->handle_lock);
    // Taking the handle out under the lock lets exactly one of several concurrent closers carry
    // on; the others find null and return. New requests see no port from here on.
    h = std::move(s->hVsp);
    s->hVsp.reset();
    if (!h) return;
    // The ids are cancelled while the lock is still held, because finish_request erases from the
    // same set under it.
    for (uint64_t id : h->in_flight) h->client->cancel(id);
  }
  // The close is done once the daemon has seen it, so that a port deleted
  // right after its Close is no longer counted as open.
  h->client->close_and_wait(kCloseTimeoutMs);
  // Reached only by the caller that took the handle; closing with no port open leaves the pool
  // untouched.
  std::lock_guard<std::mutex> lock(s->pool_lock);
  std::fill(std::begin(s->pool_free), std::end(s->pool_free), uint8_t{1});
}

// Drops one object's share of the state; the last one closes and frees it.
void release_state(VspApiState*& s) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last share. With two
  // copies, the first release sees 2 and frees nothing.
  if (s && s->refs.fetch_sub(1) == 1) {
    close_port(s);
    {
      std::lock_guard<std::mutex> lock(s->handle_lock);
      s->hVspControl.reset();
    }
    delete s;
  }
  // s refers to the object's own p, so the object is left without a pointer to state that may be
  // gone.
  s = nullptr;
}

// Tells that a handle is held, not that its daemon still lives. A dead handle counts as open until
// Reconnect replaces it.
bool control_open(VspApiState* s) {
  std::lock_guard<std::mutex> lock(s->handle_lock);
  return s->hVspControl != nullptr;
}

// Names for the port-name requests: 1 to 81 characters.
bool bad_query_name(const char* name) { return !name || !*name || ::strnlen(name, 82) >= 82; }

// Reads four bytes in host order; memcpy avoids any alignment demand on the offset. A buffer too
// short for them gives 0, which looks like a real zero, so callers that must tell the two apart
// check o.bytes first.
uint32_t load_u32(const std::vector<uint8_t>& b, size_t offset = 0) {
  uint32_t v = 0;
  if (b.size() >= offset + 4) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// A borrowed view, not a copy: the object behind it must live until the request has been
// submitted. Callers pass locals or parameters that outlast the blocking call.
std::span<const uint8_t> bytes_of(const void* p, size_t n) { return {static_cast<const uint8_t*>(p), n}; }

}  // namespace

void set_start_policy(const StartPolicy& policy) {
  std::lock_guard<std::mutex> lock(g_policy_mu);
  g_policy = policy;
}

// Returns a copy, so a policy set while OpenControlPort is looping takes effect only at its next
// run.
StartPolicy start_policy() {
  std::lock_guard<std::mutex> lock(g_policy_mu);
  return g_policy;
}

void fail_next_state_allocation() { g_fail_allocation = true; }

void set_debug_sink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(g_debug_mu);
  g_debug_sink = std::move(sink);
  // Updated under the same lock as the sink itself; an empty sink switches this source of debug
  // output off.
  g_debug_sink_set = static_cast<bool>(g_debug_sink);
}

bool debug_enabled() { return g_debug_env || g_debug_sink_set; }

// A sink takes precedence over stderr. It runs with g_debug_mu held, and that mutex is not
// recursive, so a sink must not call debug_output or set_debug_sink.
void debug_output(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_debug_mu);
  if (g_debug_sink) g_debug_sink(line);
  else if (g_debug_env) std::fprintf(stderr, "%s\n", line.c_str());
}

// Formats into a stack buffer and hands it to the callback, so the text is valid only during that
// call; anything beyond 1023 characters is cut. Some messages are sent with control_open_lock or
// pool_lock held, so a callback must not call back into the same object.
void emit(const char* format, ...) {
  // Loaded once: with a second load, a callback cleared by another thread after the null check
  // would be called as null.
  VspMessageCallback cb = g_callback.load();
  if (!cb) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  cb(text);
}

// Goes over the control device, so it needs no open port.
Outcome control_request(VspApiState* s, uint32_t code, std::span<const uint8_t> input, uint32_t output_length) {
  return send_request(s, &VspApiState::hVspControl, code, input, output_length);
}

// Goes over the handle set by Open and ended by Close, so its requests are the ones a Close
// cancels.
Outcome port_request(VspApiState* s, uint32_t code, std::span<const uint8_t> input, uint32_t output_length) {
  return send_request(s, &VspApiState::hVsp, code, input, output_length);
}

// The terminating zero is part of the input: "COM5" becomes 5 bytes.
std::vector<uint8_t> name_input(const char* name) {
  std::vector<uint8_t> v(name, name + std::strlen(name));
  v.push_back(0);
  return v;
}

// Reserves the lowest free slot. A slot is just an index marking one wait in progress, so the pool
// limits concurrent WaitForChanges calls to kPoolSize; when all are taken the call fails at once
// rather than waiting.
uint32_t GetOverlappedFromPool(VspApiState* s, uint32_t* slot) {
  if (!s) {
    emit("VSP - ERROR : GetOverlappedFromPool() ERROR_INVALID_FUNCTION");
    return ERROR_INVALID_FUNCTION;
  }
  emit("VSP - NOTIFY : GetOverlappedFromPool() >");
  if (!slot) {
    emit("VSP - ERROR : GetOverlappedFromPool() ERROR_INVALID_PARAMETER");
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(s->pool_lock);
  for (uint32_t i = 0; i < kPoolSize; ++i) {
    if (!s->pool_free[i]) continue;
    s->pool_free[i] = 0;
    *slot = i;
    emit("VSP - SUCCESS : GetOverlappedFromPool() < SUCCESS");
    return 0;
  }
  emit("VSP - ERROR : GetOverlappedFromPool() < ERROR_INSUFFICIENT_BUFFER");
  return ERROR_INSUFFICIENT_BUFFER;
}

// Marks the slot free without asking whether it was taken, so returning a free slot also succeeds.
// Only the range is checked, before the index is used.
uint32_t ReturnOverlappedToPool(VspApiState* s, uint32_t slot) {
  if (!s) {
    emit("VSP - ERROR : ReturnOverlappedToPool() ERROR_INVALID_FUNCTION");
    return ERROR_INVALID_FUNCTION;
  }
  emit("VSP - NOTIFY : ReturnOverlappedToPool() >");
  std::lock_guard<std::mutex> lock(s->pool_lock);
  if (slot >= kPoolSize) {
    emit("VSP - ERROR : ReturnOverlappedToPool() < ERROR_INSUFFICIENT_BUFFER");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  s->pool_free[slot] = 1;
  emit("VSP - SUCCESS : ReturnOverlappedToPool() < SUCCESS");
  return 0;
}

}  // namespace dravik::internal

using namespace dravik::internal;

// --- life cycle ---

cVspApi::cVspApi() : p(nullptr) {
  // On failure p stays null and the object still exists; methods that need the state then return
  // an error instead of touching it.
  if (!g_fail_allocation.exchange(false)) p = new (std::nothrow) VspApiState;
  if (!p) {
    emit("Error: cVspApi - malloc ( ) failed");
    return;
  }
  VspMessageCallback none = nullptr;
  // Installs the stderr callback only where none is set, so an application's own callback
  // survives. One cleared to null is replaced here when the next object is constructed.
  g_callback.compare_exchange_strong(none, &default_callback);
  // Must precede OpenControlPort, which returns 0 without connecting while platform is 0.
  p->platform = 1;  // Linux takes the place of the NT family: requests are sent
  (void)OpenControlPort();
}

// Copies share one state: a port opened or closed through one copy is open or closed for all of
// them.
cVspApi::cVspApi(const cVspApi& other) : p(other.p) {
  if (p) p->refs.fetch_add(1);
}

cVspApi& cVspApi::operator=(const cVspApi& other) {
  // Covers two objects already sharing a state as well as self-assignment; the count must not
  // change for either.
  if (p == other.p) return *this;
  if (other.p) other.p->refs.fetch_add(1);
  release_state(p);
  p = other.p;
  return *this;
}

cVspApi::~cVspApi() { release_state(p); }

// --- control device ---

uint32_t cVspApi::OpenControlPort() {
  if (!p) {
    emit("VSP - ERROR : OpenControlPort() - ERROR_INVALID_FUNCTION");
    return ERROR_INVALID_FUNCTION;
  }
  emit("VSP - NOTIFY : OpenControlPort() >");
  // Lets one thread at a time connect and start the daemon. The others wait here and then find the
  // handle, or the unavailable flag, already set.
  std::lock_guard<std::mutex> serial(p->control_open_lock);
  if (control_open(p)) {
    emit("VSP - NOTIFY : OpenControlPort() < SUCCESS");
    return 0;
  }
  // Set once a whole run of attempts has failed, so later calls fail at once instead of each
  // waiting through the attempts again. Reconnect clears it.
  if (p->control_unavailable) {
    emit("VSP - ERROR : OpenControlPort() ERROR_DEVICE_NOT_CONNECTED");
    return ERROR_DEVICE_NOT_CONNECTED;
  }
  // Success without a handle, which is why a return of 0 alone does not prove that the control
  // device is open.
  if (!p->platform) return 0;

  // The attempts with their pauses take about attempts x period, and that
  // is all they may take: a daemon that accepts connections but never
  // answers must not stretch each attempt by the whole handshake time.
  using Clock = std::chrono::steady_clock;
  const StartPolicy policy = start_policy();
  // With 10 attempts and a period of 500 ms, for example, the deadline is 5 s from now. Time spent
  // running the starter counts against it too.
  const Clock::time_point deadline = Clock::now() + policy.attempts * policy.period;
  // May go negative once the deadline has passed; the clamp below lifts it to the floor. With 300
  // ms left, the handshake still gets 1000 ms, so the last attempt can overrun the deadline. The
  // clamp also requires vspwire::kHandshakeTimeoutMs to be no less than kMinHandshakeMs.
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    uint32_t error;
    // A live daemon answers at once; the floor keeps a slow start from failing.
    int handshake_ms = static_cast<int>(std::clamp<int64_t>(left_ms(), kMinHandshakeMs, vspwire::kHandshakeTimeoutMs));
    if (auto h = connect_device(dravik::kControlDeviceName, &error, handshake_ms)) {
      // Taken inside control_open_lock; keep that order wherever both are needed. It is not held
      // during the connection attempt, so other requests are not blocked by a slow handshake.
      std::lock_guard<std::mutex> lock(p->handle_lock);
      p->hVspControl = std::move(h);
      emit("VSP - NOTIFY : OpenControlPort() < SUCCESS (hVspControl created)");
      return 0;
    }
    // The starter runs only after a first failed attempt, so a daemon already up is never started
    // again. Its result is ignored because the following attempts decide.
    if (attempt == 1) (void)VspStartDriver();
    const int64_t left = left_ms();
    if (left <= 0) break;
    // The pause is cut to the time left, so sleeping does not pass the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(policy.period, std::chrono::milliseconds(left)));
  }
  // The starter is run once more, but no connection attempt follows it. A daemon that comes up now
  // is reached through Reconnect, since the flag set below makes later calls fail at once.
  emit("VSP - ERROR : Halmend - No VSP control port");
  (void)VspStartDriver();
  emit("VSP - ERROR : OpenControlPort() < ERROR_DEVICE_NOT_CONNECTED");
  p->control_unavailable = true;
  return ERROR_DEVICE_NOT_CONNECTED;
}

uint32_t cVspApi::Reconnect() {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  // The port is closed first whatever happens next, even if the control device turns out to be
  // alive or cannot be reached. The caller has to Open it again.
  close_port(p);
  std::lock_guard<std::mutex> serial(p->control_open_lock);
  {
    std::lock_guard<std::mutex> lock(p->handle_lock);
    // A control handle that is still connected is kept.
    if (p->hVspControl && p->hVspControl->client->connected()) return 0;
  }
  // One attempt, without starting the daemon: whoever restarts it (systemd,
  // an administrator) is not raced by a second one. A daemon that accepts
  // but is still starting gets a short while to answer.
  uint32_t error = 0;
  auto h = connect_device(dravik::kControlDeviceName, &error, kReconnectHandshakeMs);
  // A dead handle stays until a live one replaces it, so other threads'
  // requests keep failing at once with 1167 rather than opening the control
  // device themselves (which waits and starts the daemon).
  if (!h) return ERROR_DEVICE_NOT_CONNECTED;
  std::lock_guard<std::mutex> lock(p->handle_lock);
  // Requests still waiting on the old handle hold their own share of it, so replacing it here does
  // not free it under them.
  p->hVspControl = std::move(h);
  p->control_unavailable = false;
  emit("VSP - NOTIFY : Reconnect() < SUCCESS (hVspControl created)");
  return 0;
}

// --- port ---

uint32_t cVspApi::Open(const char* portName) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  // An early refusal that spares the connection work; the check under handle_lock further down is
  // the one that settles it.
  if (port_open(p)) return ERROR_INVALID_HANDLE;
  if (!portName || !*portName || ::strnlen(portName, 82) > 81) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  {
    std::lock_guard<std::mutex> lock(p->pool_lock);
    std::fill(std::begin(p->pool_free), std::end(p->pool_free), uint8_t{1});
  }
  uint32_t error = 0;
  // Two device names are tried: for "COM5" first "backdoor.COM5", then "COM5.backdoor". If both
  // fail, the error returned is that of the second.
  auto h = connect_device(std::string("backdoor.") + portName, &error);
  if (!h) h = connect_device(std::string(portName) + ".backdoor", &error);
  if (!h) return error;
  std::lock_guard<std::mutex> lock(p->handle_lock);
  // The surplus connection is released with h on return, and the port opened by the other thread
  // stays in place.
  if (p->hVsp) return ERROR_INVALID_HANDLE;  // another thread opened it meanwhile
  p->hVsp = std::move(h);
  return 0;
}

uint32_t cVspApi::Close() {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) return rc;
  // Does nothing when no port is open, so a repeated Close also returns 0.
  close_port(p);
  return 0;
}

uint32_t cVspApi::Read(void* buffer, uint32_t length, uint32_t* bytesRead) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  // Cleared before the checks that follow, so a zero-length read, a null buffer or a failed
  // request leaves a count of 0. Failures further up leave it untouched.
  if (bytesRead) *bytesRead = 0;
  if (length == 0) return 0;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  // One message carries at most kMaxPayload; a read may return less than asked.
  Outcome o = port_request(p, IOCTL_BACK_DOOR_READ, {}, std::min(length, vspwire::kMaxPayload));
  if (o.error) return o.error;
  // The smallest of the driver's count, the bytes at hand and the caller's length. For a length of
  // 10, a count of 6 copies 6 bytes, and a count of 20 copies no more than 10, so the caller's
  // buffer cannot be overrun.
  const uint32_t n = std::min<uint32_t>(o.bytes, std::min<size_t>(o.output.size(), length));
  std::memcpy(buffer, o.output.data(), n);
  if (bytesRead) *bytesRead = n;
  return 0;
}

uint32_t cVspApi::Write(const void* buffer, uint32_t length, uint32_t* bytesWritten) {
  // Decided once, so a sink set during the call does not produce half a trace.
  const bool dbg = debug_enabled();
  auto trace = [&](const char* text) {
    if (dbg) debug_output(text);
  };
  if (dbg) {
    std::string line = "cVspApi :: Write >> " + std::to_string(length) + " : \"";
    // Capped at 1000 bytes before copying, and the whole line, prefix included, is cut to 1000
    // after it. Writing "hello" traces its length 5 and then the text. This happens before the
    // checks, so refused calls are traced too.
    if (buffer) line.append(static_cast<const char*>(buffer), std::min<size_t>(length, 1000));
    if (line.size() > 1000) line.resize(1000);
    debug_output(line);
  }
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) {
    trace("cVspApi :: Write: Unable to open Control port");
    return rc;
  }
  trace("cVspApi :: Write: Control Port opened");
  if (!port_open(p)) {
    trace("cVspApi :: Write: ERROR_OPEN_FAILED");
    return ERROR_OPEN_FAILED;
  }
  if (bytesWritten) *bytesWritten = 0;
  // A null buffer is accepted with length 0.
  if (!buffer && length) return ERROR_INVALID_PARAMETER;
  // Larger writes go out in pieces of at most kMaxPayload, one after another.
  const auto* data = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0, rc = 0;
  // The body runs at least once, so a zero-length write still sends one empty request. A length of
  // twice kMaxPayload plus 10 goes out as two full pieces and one of 10 bytes.
  do {
    uint32_t n = std::min(length - done, vspwire::kMaxPayload);
    trace("cVspApi :: Write: DeviceIoControl");
    // The null test avoids pointer arithmetic on a null buffer, which only a zero-length write can
    // have here.
    Sent sent = submit_request(p, &VspApiState::hVsp, IOCTL_BACK_DOOR_WRITE, {data ? data + done : nullptr, n}, 0);
    trace("cVspApi :: Write: DeviceIoControl returned");
    // The answer always comes back on its own, after the send: the request pends.
    trace("cVspApi :: Write: GetOverlappedResult");
    Outcome o = finish_request(p, sent, 0);
    trace("cVspApi :: Write: GetOverlappedResult returned");
    rc = o.error;
    if (rc) break;
    // Capped at n: a larger count from the driver would push done past length, and the unsigned
    // length - done would wrap to a huge value.
    done += std::min(o.bytes, n);
    if (o.bytes < n) break;  // the driver took less (its write timeouts): the caller sees how much
  } while (done < length);
  // Set after an error as well: if the second piece fails, the caller gets the error together with
  // the bytes taken from the first.
  if (bytesWritten) *bytesWritten = done;
  trace("cVspApi :: Write: IOCTL_BACK_DOOR_WRITE");
  trace("cVspApi :: Write: RETURNED");
  return rc;
}

uint32_t cVspApi::OpenDataChannel(int* fd) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  if (!fd) return ERROR_INVALID_PARAMETER;
  *fd = -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  platform::UniqueFd mine(pair[0]), theirs(pair[1]);
  // The socket is part of the bounded path to the application: what it holds
  // is what a stop may leave behind.
  int size = static_cast<int>(kDataChannelBuffer);
  (void)::setsockopt(mine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::fcntl(mine.get(), F_SETFL, ::fcntl(mine.get(), F_GETFL) | O_NONBLOCK);
  Outcome o = finish_request(p, submit_request(p, &VspApiState::hVsp, IOCTL_BACK_DOOR_DATA_CHANNEL, {}, 0, theirs.get()), 0);
  if (o.error) return o.error;
  *fd = mine.release();
  return 0;
}

uint32_t cVspApi::WaitForChanges(uint32_t* pChangeMask) {
  if (!p) {
    emit("VSP - ERROR : WaitForChanges - ERROR_INSUFFICIENT_BUFFER");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  emit("VSP - NOTIFY : WaitForChanges >");
  if (uint32_t rc = OpenControlPort()) {
    emit("VSP - ERROR : WaitForChanges OpenControlPort() failed, ret code %i", static_cast<int>(rc));
    return rc;
  }
  if (!port_open(p)) {
    emit("VSP - ERROR : WaitForChanges p->hVsp == NULL!");
    return ERROR_OPEN_FAILED;
  }
  if (!pChangeMask) {
    emit("VSP - ERROR : WaitForChanges pChangeMask == NULL!");
    return ERROR_INVALID_PARAMETER;
  }
  uint32_t slot;
  // Reserved before the blocking request; with every slot in use the call ends here with
  // ERROR_INSUFFICIENT_BUFFER.
  if (uint32_t rc = GetOverlappedFromPool(p, &slot)) {
    emit("VSP - ERROR : GetOverlappedFromPool returned error");
    return rc;
  }
  // The mask goes both ways: the caller's value is sent, and the answer replaces it only on
  // success.
  const uint32_t word = *pChangeMask;
  // Blocks until the driver answers or a Close from another thread cancels the request. No lock is
  // held meanwhile, so that Close can get through.
  Outcome o = port_request(p, IOCTL_BACK_DOOR_WAIT_CHANGES, bytes_of(&word, 4), 4);
  (void)ReturnOverlappedToPool(p, slot);
  // The output is padded to 4 bytes in any case, so only the reported count reveals a short
  // answer.
  if (o.error == 0 && o.bytes != 4) {
    emit("VSP - ERROR : WaitForChanges ERROR_BAD_LENGTH");
    return ERROR_BAD_LENGTH;
  }
  if (o.error == 0) *pChangeMask = load_u32(o.output);
  emit("VSP - NOTIFY : WaitForChanges < %i", static_cast<int>(o.error));
  return o.error;
}

uint32_t cVspApi::GetDcb(DCB* pDcb) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!pDcb) {
    emit("VSP - ERROR : pDcb is NULL!");
    return ERROR_INVALID_PARAMETER;
  }
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  // Asking for sizeof(DCB) guarantees an output of at least that size, which the copy below relies
  // on; parts the driver did not supply read as zero.
  Outcome o = port_request(p, IOCTL_BACK_DOOR_GET_DCB, {}, sizeof(DCB));
  if (o.error) return o.error;
  // Copied whatever length the driver reported.
  std::memcpy(pDcb, o.output.data(), sizeof(DCB));
  // Set here because the copied value may be a padded zero or whatever the driver sent.
  pDcb->DCBlength = sizeof(DCB);
  return 0;
}

uint32_t cVspApi::GetBufferStatus(VSP_BUFFER_STATUS* status) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  // Checked before the control device, so a call on a closed port fails at once rather than
  // waiting for a daemon to start.
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  if (!status) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  Outcome o = port_request(p, IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, sizeof *status);
  if (o.error) return o.error;
  // Checked before copying, so a reply of the wrong size leaves the caller's structure unchanged.
  if (o.bytes != sizeof *status) return ERROR_BAD_LENGTH;
  std::memcpy(status, o.output.data(), sizeof *status);
  return 0;
}

uint32_t cVspApi::SetTimeouts(const VSP_TIMEOUTS* timeouts) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  if (!timeouts) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  VSP_TIMEOUTS copy = *timeouts;
  return port_request(p, IOCTL_BACK_DOOR_SET_TIMEOUTS, bytes_of(&copy, sizeof copy), 0).error;
}

uint32_t cVspApi::GetVirtualModemControlLines(uint32_t* lines) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!lines) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  Outcome o = port_request(p, IOCTL_BACK_GET_MODEM_CONTROL, {}, 4);
  if (o.error) return o.error;
  if (o.bytes != 4) return ERROR_BAD_LENGTH;
  *lines = load_u32(o.output);
  return 0;
}

uint32_t cVspApi::SetVirtualModemStatusLines(uint32_t lines) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  // The word is sent as it stands, with no check of its bits here; a refusal by the driver comes
  // back as the request's error.
  return port_request(p, IOCTL_BACK_SET_MODEM_STATUS, bytes_of(&lines, 4), 0).error;
}

uint32_t cVspApi::GetOpenCount(const char* portName, uint32_t* count) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (bad_query_name(portName) || !count) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  // Matters when platform is 0, as OpenControlPort then returns 0 with no handle behind it.
  if (!control_open(p)) return ERROR_OPEN_FAILED;
  Outcome o = control_request(p, IOCTL_CONTROL_GET_OPEN_COUNT, name_input(portName), 4);
  if (o.error) return o.error;
  if (o.bytes != 4) return ERROR_BAD_LENGTH;
  *count = load_u32(o.output);
  return 0;
}

uint32_t cVspApi::IsVirtualPort(const char* portName, uint32_t* isVirtual) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (bad_query_name(portName) || !isVirtual) return ERROR_INVALID_PARAMETER;
  // No length check follows: an empty answer is padded to zeros and reads as not virtual, and any
  // nonzero word is reported as 1.
  Outcome o = control_request(p, IOCTL_CONTROL_IS_VIRTUAL_PORT, name_input(portName), 4);
  if (o.error) return o.error;
  *isVirtual = load_u32(o.output) != 0 ? 1 : 0;
  return 0;
}

// Needs no state, so it works even on an object whose allocation failed.
uint32_t cVspApi::DllVersion(uint32_t* version) {
  if (!version) return ERROR_INVALID_PARAMETER;
  *version = VSP_DLL_VERSION;
  return 0;
}

uint32_t cVspApi::DriverVersion(uint32_t* version) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!version) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = OpenControlPort()) return rc;
  if (!control_open(p)) return ERROR_OPEN_FAILED;
  // Asks for 8 bytes, of which only the first 4 are handed to the caller.
  Outcome o = control_request(p, IOCTL_CONTROL_GET_VERSION, {}, 8);
  if (o.error) return o.error;
  *version = load_u32(o.output);
  return 0;
}

namespace {

// Shared by the read and write setters, which differ only in the request code. t is this
// function's own copy, so the view sent stays valid for the whole call.
uint32_t set_timing(cVspApi* api, VspApiState* p, uint32_t code, VSP_RW_FILE_TIMING t) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  if (uint32_t rc = api->OpenControlPort()) return rc;
  return port_request(p, code, bytes_of(&t, sizeof t), 0).error;
}

// Counterpart of set_timing; *t is written only after a reply of exactly the right size.
uint32_t get_timing(cVspApi* api, VspApiState* p, uint32_t code, VSP_RW_FILE_TIMING* t) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (!port_open(p)) return ERROR_OPEN_FAILED;
  if (!t) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = api->OpenControlPort()) return rc;
  Outcome o = port_request(p, code, {}, sizeof *t);
  if (o.error) return o.error;
  if (o.bytes != sizeof *t) return ERROR_BAD_LENGTH;
  std::memcpy(t, o.output.data(), sizeof *t);
  return 0;
}

}  // namespace

uint32_t cVspApi::SetReadFileTiming(VSP_RW_FILE_TIMING timing) {
  return set_timing(this, p, IOCTL_SET_READ_FILE_TIMING, timing);
}

uint32_t cVspApi::SetWriteFileTiming(VSP_RW_FILE_TIMING timing) {
  return set_timing(this, p, IOCTL_SET_WRITE_FILE_TIMING, timing);
}

uint32_t cVspApi::GetReadFileTiming(VSP_RW_FILE_TIMING* timing) {
  return get_timing(this, p, IOCTL_GET_READ_FILE_TIMING, timing);
}

uint32_t cVspApi::GetWriteFileTiming(VSP_RW_FILE_TIMING* timing) {
  return get_timing(this, p, IOCTL_GET_WRITE_FILE_TIMING, timing);
}

uint32_t cVspApi::SetDebugMode(uint32_t mode) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (mode != 1 && mode != 2) return ERROR_INVALID_PARAMETER;
  // Kept in the shared state, so the mode applies to copies of the object as well.
  p->debug_mode = mode;
  return 0;
}

// --- C entry points ---

extern "C" {

// Returns 0 even if the object could not be allocated, so callers must look at *out; a null object
// passed to the functions below gives ERROR_INVALID_PARAMETER. The call can take a while, as the
// constructor tries to open the control device and may start the daemon.
uint32_t cVspApiConstruct(cVspApi** out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = new (std::nothrow) cVspApi;
  return 0;
}

uint32_t cVspApiDestruct(cVspApi* api) {
  if (!api) return ERROR_INVALID_PARAMETER;
  // Closes the port only if this object holds the last share of its state.
  delete api;
  return 0;
}

// Replaces the callback for the whole process and returns the new one, not its predecessor. Null
// silences messages until another object is constructed.
VspMessageCallback cVspApiSetOnMessageCallback(VspMessageCallback fn) {
  g_callback = fn;
  return fn;
}

// Expands to the whole return statement, so it must be the last thing in a function body. The call
// and its arguments are evaluated only for a non-null object.
#define VSP_FORWARD(api, call) return (api) ? (api)->call : ERROR_INVALID_PARAMETER

uint32_t cVspApiOpen(cVspApi* api, const char* portName) { VSP_FORWARD(api, Open(portName)); }
uint32_t cVspApiClose(cVspApi* api) { VSP_FORWARD(api, Close()); }
uint32_t cVspApiReconnect(cVspApi* api) { VSP_FORWARD(api, Reconnect()); }
uint32_t cVspApiRead(cVspApi* api, void* buffer, uint32_t length, uint32_t* bytesRead) {
  VSP_FORWARD(api, Read(buffer, length, bytesRead));
}
uint32_t cVspApiWrite(cVspApi* api, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
  VSP_FORWARD(api, Write(buffer, length, bytesWritten));
}
uint32_t cVspApiWaitForChanges(cVspApi* api, uint32_t* pChangeMask) { VSP_FORWARD(api, WaitForChanges(pChangeMask)); }
uint32_t cVspApiGetDcb(cVspApi* api, DCB* pDcb) { VSP_FORWARD(api, GetDcb(pDcb)); }
uint32_t cVspApiGetBufferStatus(cVspApi* api, VSP_BUFFER_STATUS* status) { VSP_FORWARD(api, GetBufferStatus(status)); }
uint32_t cVspApiSetTimeouts(cVspApi* api, const VSP_TIMEOUTS* timeouts) { VSP_FORWARD(api, SetTimeouts(timeouts)); }
uint32_t cVspApiGetVirtualMcl(cVspApi* api, uint32_t* lines) { VSP_FORWARD(api, GetVirtualModemControlLines(lines)); }
uint32_t cVspApiSetVirtualMsl(cVspApi* api, uint32_t lines) { VSP_FORWARD(api, SetVirtualModemStatusLines(lines)); }
uint32_t cVspApiGetOpenCount(cVspApi* api, const char* portName, uint32_t* count) {
  VSP_FORWARD(api, GetOpenCount(portName, count));
}
uint32_t cVspApiIsVirtualPort(cVspApi* api, const char* portName, uint32_t* isVirtual) {
  VSP_FORWARD(api, IsVirtualPort(portName, isVirtual));
}
uint32_t cVspApiDllVersion(cVspApi* api, uint32_t* version) { VSP_FORWARD(api, DllVersion(version)); }
uint32_t cVspApiDriverVersion(cVspApi* api, uint32_t* version) { VSP_FORWARD(api, DriverVersion(version)); }
uint32_t cVspApiSetDebugMode(cVspApi* api, uint32_t mode) { VSP_FORWARD(api, SetDebugMode(mode)); }
uint32_t cVspApiAddSerialPort(cVspApi* api, char* portName) { VSP_FORWARD(api, AddSerialPort(portName)); }
uint32_t cVspApiDeleteSerialPort(cVspApi* api, char* portName) { VSP_FORWARD(api, DeleteSerialPort(portName)); }
uint32_t cVspApiSetDeviceOptions(cVspApi* api, char* portName, uint32_t options) {
  VSP_FORWARD(api, SetDeviceOptions(portName, options));
}
uint32_t cVspApiGetDeviceOptions(cVspApi* api, char* portName, uint32_t* options) {
  VSP_FORWARD(api, GetDeviceOptions(portName, options));
}
uint32_t cVspApiSetReadFileTiming(cVspApi* api, uint32_t byteToByte, uint32_t constant) {
  // The fields are filled by position, so reordering VSP_RW_FILE_TIMING would silently swap the
  // two values here and in the write variant.
  VSP_FORWARD(api, SetReadFileTiming(VSP_RW_FILE_TIMING{byteToByte, constant}));
}
uint32_t cVspApiSetWriteFileTiming(cVspApi* api, uint32_t byteToByte, uint32_t constant) {
  VSP_FORWARD(api, SetWriteFileTiming(VSP_RW_FILE_TIMING{byteToByte, constant}));
}
uint32_t cVspApiGetReadFileTiming(cVspApi* api, VSP_RW_FILE_TIMING* timing) { VSP_FORWARD(api, GetReadFileTiming(timing)); }
uint32_t cVspApiGetWriteFileTiming(cVspApi* api, VSP_RW_FILE_TIMING* timing) {
  VSP_FORWARD(api, GetWriteFileTiming(timing));
}

#undef VSP_FORWARD

}  // extern "C"
