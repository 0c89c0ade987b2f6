#pragma once
// The configuration pipe KOLVANE_CONFIG: every client that connects gets
// one message describing every port worker, then is disconnected; anything
// a client sends is ignored. Beside it, KOLVANE_STATUS answers each request
// with the dispatcher's per-port counters (see tools/kolvanectl/README.md).
// Both are Unix SOCK_SEQPACKET sockets under run/kolvane/pipe/, mode 0666:
// what they tell is read-only status. The one exception, a live trace of a
// port's data (trace_serve.h), checks who asks.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"

// One record of the reply.
struct ConfigRecord {
  std::string name;        // the worker's first port name
  std::string devicePath;  // "<wrong path>" while the device is closed
  bool running = false;
};

constexpr size_t kConfigHeader = 8;
constexpr size_t kConfigRecord = 107;

// The reply: four version bytes (most significant first), the record count
// (little-endian), then one 107-byte record per worker. Sized to the
// workers, so none is left out.
std::string build_config_reply(const uint8_t version[4], const std::vector<ConfigRecord>& records);

// Per-port counters for the status socket.
struct PortCounters {
  std::string port;            // endpoint name
  std::string kind;            // "com" or "pipe"
  std::string worker;          // the worker's name
  bool workerRunning = false;
  std::string devicePath;
  bool appOpen = false;        // an application holds the port
  uint64_t bytesToApp = 0;     // device data handed to the endpoint
  uint64_t bytesToDevice = 0;  // application data written to the device
  uint64_t dropped = 0;        // device bytes the application side did not take, application bytes a stop did not write
  uint64_t deviceErrors = 0;   // failed device reads
  uint64_t held = 0;           // device bytes the port's DTR/RTS rule held back
  std::string lastError;       // the device's last error, as text
};
std::string build_status_reply(const std::vector<PortCounters>& ports);

class cm_interface {
 public:
  // Concurrent replies at most; further clients wait in the listen backlog.
  static constexpr size_t kMaxReplies = 32;
  // A client that takes no reply for this long is dropped.
  static constexpr int kReplyTimeoutMs = 4000;

  cm_interface() = default;
  ~cm_interface();
  cm_interface(const cm_interface&) = delete;
  cm_interface& operator=(const cm_interface&) = delete;

  // 0, or 1 when the listening thread could not be started.
  int start();
  // Ends the listening thread and every reply (the process is going away).
  void stop();

  static const uint8_t* version();
  static const char* version_text();
  static const char* build_time();

 private:
  struct Reply {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void config_thread(platform::UniqueFd config, platform::UniqueFd status);
  void serve(platform::UniqueFd client, bool status, Reply* self);
  void reap(bool all);

  platform::Event stop_;
  std::thread listener_;
  std::mutex repliesLock_;
  std::list<Reply> replies_;
};

// The snapshot the replies are built from (the device table's workers).
std::vector<ConfigRecord> config_records();
std::vector<PortCounters> port_counters();
