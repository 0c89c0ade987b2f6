#pragma once
// A client handle on one driver device socket: requests go out tagged with an
// id; a reader thread collects the replies, which may come back in any order,
// so many requests of different kinds can be in flight at once from several
// threads (what overlapped I/O gives on Windows).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "portapi/transport/vsp_wire.h"

namespace vspwire {

// How long a connect waits for the daemon's Welcome at most.
inline constexpr int kHandshakeTimeoutMs = 5000;

class Client {
 public:
  // Connects to the socket at `path` and performs the create, waiting up to
  // `timeout_ms` for the daemon's answer; a daemon whose listen queue is full
  // does not hold the caller. On failure returns null with `status` set:
  // STATUS_OBJECT_NAME_NOT_FOUND when no daemon answers at that name, else the
  // daemon's own create status (for example insufficient resources for a
  // third open).
  // `pass_fd` (>= 0) goes with the Hello (SCM_RIGHTS), as a side door asks.
  static std::unique_ptr<Client> connect(const std::string& path, uint32_t& status,
                                         int timeout_ms = kHandshakeTimeoutMs, int pass_fd = -1);

  // Closing the connection is the handle's close; pending requests are
  // cancelled by the daemon. Joins the reader thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request; returns its id. Never blocks on the reply.
  // `pass_fd` (>= 0) goes with the request (SCM_RIGHTS); the caller keeps its own.
  uint64_t submit(uint32_t major, uint32_t control_code, std::span<const uint8_t> input,
                  uint32_t output_length, uint32_t flags = 0, uint32_t info_class = 0, int pass_fd = -1);
  // Waits for the reply to `id`. With a timeout (ms, -1 = none) it returns
  // false when none came; the request stays pending and may be waited for
  // again, cancelled or forgotten.
  bool wait(uint64_t id, Reply& out, int timeout_ms = -1);
  // submit + wait without limit.
  Reply call(uint32_t major, uint32_t control_code, std::span<const uint8_t> input, uint32_t output_length,
             uint32_t flags = 0, uint32_t info_class = 0);
  // Asks the daemon to cancel request `id` (it then completes as cancelled).
  void cancel(uint64_t id);
  // The reply to `id` is not wanted any more; it is dropped on arrival.
  void forget(uint64_t id);

  // False once the daemon has closed its end, even before the reader saw it.
  bool connected() const;

  // Ends the handle (a close) and waits up to `timeout_ms` until the daemon
  // has carried the close out, which it shows by closing its end: afterwards
  // the driver's open count no longer includes this handle. Replies to
  // requests sent before still arrive. True when the daemon answered in time.
  bool close_and_wait(int timeout_ms);

 private:
  explicit Client(platform::UniqueFd fd);
  void reader_loop();
  void send_message(uint64_t id, const std::vector<uint8_t>& msg, int pass_fd = -1);

  platform::UniqueFd fd_;
  platform::UniqueFd quit_;  // eventfd that ends the reader
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;         // the daemon went away (every waiter)
  std::map<uint64_t, Reply> replies_;  // arrived, not yet taken
  // The waiter of each request being waited for: a reply wakes only its own.
  std::map<uint64_t, std::condition_variable*> waiters_;
  std::set<uint64_t> forgotten_;       // replies to drop
  bool disconnected_ = false;          // the daemon closed the connection
  uint64_t next_id_ = 1;
};

}  // namespace vspwire
