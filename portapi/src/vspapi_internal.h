#pragma once
// Internals of libdravik shared by its sources, and the seams the tests use
// (they link the static form of the library). Nothing here is exported.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <dravik/vspapi.h>

#include "portapi/transport/vsp_client.h"

namespace dravik::internal {

inline constexpr uint32_t kPoolSize = 20;           // concurrent change waits per object
inline constexpr uint32_t kMajorDeviceControl = 0x0E;

// How OpenControlPort and VspStartDriver behave; the defaults are the real ones.
struct StartPolicy {
  int attempts = 60;                              // connection attempts before giving up
  std::chrono::milliseconds period{1000};         // pause after each failed attempt
  std::chrono::milliseconds spawn_timeout{30000}; // how long a starter may take to return
  std::string program_dir;                        // where tuvaro is looked for first; "" = this program's folder
};
void set_start_policy(const StartPolicy& policy);
StartPolicy start_policy();

// The next state allocation fails (as when the heap is exhausted).
void fail_next_state_allocation();

// The debug output channel (the Write traces). Off unless KOLVANE_VSP_DEBUG is
// set (then to stderr) or a sink is installed.
using DebugSink = std::function<void(const std::string& line)>;
void set_debug_sink(DebugSink sink);
bool debug_enabled();
void debug_output(const std::string& line);

// Formats into at most 1024 characters and passes the text to the message
// callback; dropped when none is installed.
void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One open handle on a driver device, with the ids of its requests in flight
// so that a Close can cancel them.
struct Handle {
  explicit Handle(std::unique_ptr<vspwire::Client> c) : client(std::move(c)) {}
  std::unique_ptr<vspwire::Client> client;
  std::set<uint64_t> in_flight;  // guarded by VspApiState::handle_lock
};

// The result of one request: system error code, bytes returned, output bytes.
struct Outcome {
  uint32_t error = 0;
  uint32_t bytes = 0;
  std::vector<uint8_t> output;
};

}  // namespace dravik::internal

// The state block. Overlapped records become request ids: each request is
// submitted with an id and waited for by that id, so requests of different
// kinds proceed side by side, and the change-wait pool keeps its 20 slots.
struct VspApiState {
  std::atomic<int> refs{1};  // objects sharing the block (copies of one object)

  std::mutex handle_lock;                             // guards the two handles and their in-flight ids
  std::shared_ptr<dravik::internal::Handle> hVspControl;  // control device, null until opened
  std::shared_ptr<dravik::internal::Handle> hVsp;         // the port's back door, null while closed

  std::mutex pool_lock;                                   // guards pool_free
  uint8_t pool_free[dravik::internal::kPoolSize] = {};    // 1 = slot free, 0 = in use

  uint8_t platform = 1;                  // requests are sent (always on Linux)
  std::atomic<uint32_t> debug_mode{0};   // as set by SetDebugMode; not used otherwise
  std::atomic<bool> control_unavailable{false};  // OpenControlPort gave up for good
  std::mutex control_open_lock;          // one OpenControlPort attempt sequence at a time
};

namespace dravik::internal {

// Sends one device control request on the control device or the back door
// and waits for its completion. A missing handle gives 6.
Outcome control_request(VspApiState* s, uint32_t code, std::span<const uint8_t> input, uint32_t output_length);
Outcome port_request(VspApiState* s, uint32_t code, std::span<const uint8_t> input, uint32_t output_length);

// The input of a port-name request: the name and its NUL.
std::vector<uint8_t> name_input(const char* name);

// Change-wait pool (messages as the operations name them).
uint32_t GetOverlappedFromPool(VspApiState* s, uint32_t* slot);
uint32_t ReturnOverlappedToPool(VspApiState* s, uint32_t slot);

}  // namespace dravik::internal
