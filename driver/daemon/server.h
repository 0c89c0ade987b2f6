#pragma once
// The tuvaro daemon: the driver core behind Unix SOCK_SEQPACKET sockets under
// run/tuvaro/ (the control device and one socket per port, with the
// "BackDoor.<PORT>" link) and behind a PTY front door per port (dev/<PORT>).
// One epoll loop on one thread serves every socket, PTY and inotify event;
// the driver's timeout threads hand completions over through a queue and an
// eventfd. A connection is a handle: the hello is the create, a closed
// connection the close (its pending requests are cancelled first).
#include <sys/types.h>

#include <span>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/daemon/bridge.h"
#include "driver/daemon/frontdoor_links.h"
#include "driver/tty/lines_wire.h"
#include "driver/driver.h"
#include "platform/event_loop.h"
#include "platform/inotify.h"
#include "platform/unique_fd.h"
#include "portapi/transport/vsp_wire.h"

namespace platform {
class RegistryStore;
}

namespace tuvaro::daemon {

class Server final : public DeviceLinks, public BridgeHost {
 public:
  struct Options {
    platform::RegistryStore* registry = nullptr;
    // Line-settings poll while some PTY slave is open. Every master event
    // checks the settings first anyway, so data never overtakes a change;
    // the poll only bounds how late a change without traffic after it is seen.
    uint32_t settings_poll_ms = 100;
    bool syslog = false;  // log lines to syslog instead of stderr
    bool data_channels = true;  // off: the data channel request fails as unknown
  };

  // The thread that constructs the server is its loop thread: start(), run()
  // and unload() are called there.
  explicit Server(Options options);
  ~Server() override;

  // Prepares run/tuvaro/ (removing what an earlier run left), removes stale
  // front-door links, creates the control socket and runs DriverEntry.
  // Returns false with `error` set when the daemon cannot serve.
  bool start(std::string* error);
  // Serves until stop() or a stop signal.
  void run();
  // Unloads the driver (VspUnload: every port deleted in order, pending
  // requests cancelled), sends what that answered and closes every connection.
  void unload();
  // From any thread.
  void stop();
  // The loop also stops on these signals (blocked by the caller, read through signalfd).
  void watch_signals(const std::vector<int>& signals);

  // DeviceLinks (called by the driver on the loop thread, or during start()).
  NTSTATUS create_port_links(const std::string& name) override;
  void delete_port_links(const std::string& name) override;

  // BridgeHost
  DevicePtr device(const std::string& name) override;
  uint64_t new_id() override { return next_id_++; }
  RequestPtr call(const DevicePtr& dev, RequestPtr r) override;
  void submit(const DevicePtr& dev, RequestPtr r, PtyBridge* bridge) override;
  void cancel_file(const DevicePtr& dev, uint64_t file) override;
  uint32_t take_rx(const DevicePtr& dev, uint8_t* dst, uint32_t max) override;
  void bridge_opened() override;
  void bridge_closed() override;
  void log(const std::string& line) override;
  void session_ended(const std::string& port) override;

 private:
  struct Connection {
    uint64_t id = 0;  // also the driver's file (handle) identity
    platform::UniqueFd fd;
    std::string device_name;  // port name, or the control device's
    DevicePtr device;         // set once the create succeeded
    std::deque<std::vector<uint8_t>> out;
    size_t out_bytes = 0;
    bool reading = true;        // false while too many replies wait to be sent
    uint32_t interest = EPOLLIN;  // the events the loop watches for it
    bool close_after_flush = false;
    std::unordered_map<uint64_t, uint64_t> inflight;  // client id -> driver id
    bool side = false;  // a side door (run/tuvaro-lines/): no handle of its own
    // The peer as the kernel saw it at connect (SO_PEERCRED).
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    size_t line_waits = 0;  // its pending side-door line waits
  };
  // A TIOCMIWAIT of a side-door client: ends when a line in `mask` changes.
  struct LineWait {
    uint64_t connection = 0;
    uint64_t client_id = 0;
    uint32_t mask = 0;
    kolvanetty::Counters at{};
    uid_t uid = 0;  // its connection's peer
  };
  struct Port {
    std::string name;
    platform::UniqueFd listen;
    std::string socket_path, backdoor_path;
    int watch = -1;  // inotify watch on the slave
    std::unique_ptr<PtyBridge> bridge;
    // The side door for the preload library.
    platform::UniqueFd lines_listen;
    std::string lines_path;
    dev_t slave_rdev = 0;
    uint32_t lines = 0;  // the modem status the back door set last
    kolvanetty::Counters counters{};
    std::vector<LineWait> line_waits;
    // Side-door requests that wait for the bytes written before them.
    std::deque<std::pair<uint64_t, vspwire::Request>> deferred;  // connection id, request
    std::unordered_map<uid_t, size_t> line_waits_by_uid;
    // The back door's data channel (see IOCTL_BACK_DOOR_DATA_CHANNEL).
    platform::UniqueFd channel;
    uint64_t channel_owner = 0;   // the connection that set it up
    DevicePtr channel_device;
    bool channel_paused = false;  // RxQ full: not watched until it has room
  };
  // Where a completion goes.
  struct Pending {
    uint64_t connection = 0;  // 0: a bridge or a discarded call
    uint64_t client_id = 0;
    PtyBridge* bridge = nullptr;
  };

  NTSTATUS listen_socket(const std::string& path, platform::UniqueFd& out, unsigned mode = 0600,
                         const char* group = nullptr);
  bool admit(Connection& c);
  void forget_peer(const Connection& c);
  void on_hello_timer();
  void arm_hello_timer();
  void line_wait_ended(Port& port, const LineWait& w);
  void on_accept(int listen_fd, const std::string& device_name, bool side = false);
  void on_connection(uint64_t id, uint32_t events);
  // `passed_fd`: a descriptor that came with the Hello (side doors), or -1.
  bool handle_hello(Connection& c, const uint8_t* data, size_t n, int passed_fd = -1);
  // `passed`: a descriptor that came with the request, taken by the one request that wants it.
  void handle_request(Connection& c, const uint8_t* data, size_t n, bool truncated,
                      platform::UniqueFd passed = {});
  void reply(Connection& c, uint64_t client_id, uint32_t status, uint32_t information,
             std::span<const uint8_t> output);
  void queue_message(Connection& c, std::vector<uint8_t> msg);
  bool flush(Connection& c);
  void update_connection_interest(Connection& c);
  void close_connection(uint64_t id);
  void on_completion(RequestPtr r);  // any thread
  void drain_completions();
  void on_inotify();
  void on_signal();
  void on_settings_timer();
  void close_marked();
  void pause_accepting(int listen_fd);
  // Side doors (server_lines.cpp).
  bool prepare_lines_dir(std::string* error);
  void open_lines_door(Port& port);
  void close_lines_door(Port& port);
  void write_slaves_record();
  bool handle_side_hello(Connection& c, int passed_fd);
  // Serves the deferred side-door requests whose bytes have gone on.
  void serve_deferred();
  bool serving_deferred_ = false;
  void handle_side_request(Connection& c, const vspwire::Request& req);
  void side_closed(Connection& c);
  void modem_status_set(const std::string& port, uint32_t lines);
  // Data channels (server_channel.cpp).
  NTSTATUS open_data_channel(Connection& c, platform::UniqueFd fd);
  void close_data_channel(Port& port);
  void on_data_channel(const std::string& port_name);
  // Watches again the paused channels whose RxQ has room now.
  void resume_data_channels();
  std::vector<std::string> paused_channels_;

  Options options_;
  std::string run_dir_;
  std::string lines_dir_;
  int dialout_gid_ = -1;
  FrontDoorLinks frontdoor_;
  std::unique_ptr<Driver> driver_;
  platform::EventLoop loop_;
  platform::Inotify inotify_;
  platform::UniqueFd lock_fd_;
  platform::UniqueFd control_listen_;
  platform::UniqueFd signal_fd_;
  platform::UniqueFd settings_timer_;
  // Connections that must say Hello before their deadline, oldest first.
  platform::UniqueFd hello_timer_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> hello_deadlines_;
  std::unordered_map<uid_t, size_t> connections_by_uid_;
  std::unordered_map<uid_t, bool> refusing_uid_;  // over its cap: logged once per episode
  std::thread::id loop_thread_;
  bool stopping_ = false;
  std::vector<uint8_t> rx_buf_;        // one incoming message
  std::vector<uint64_t> to_close_;     // connections whose peer failed
  std::vector<int> paused_listeners_;  // out of descriptors: accept later

  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::string, std::unique_ptr<Port>> ports_;  // by name as created
  std::unordered_map<int, Port*> watches_;
  std::unordered_map<uint64_t, Pending> pending_;  // driver request id -> destination
  int open_bridges_ = 0;

  // Completion hand-over from the driver's threads.
  std::mutex completed_mu_;
  std::vector<RequestPtr> completed_;
  uint64_t sync_id_ = 0;  // a call() in progress on the loop thread
  RequestPtr sync_result_;
};

}  // namespace tuvaro::daemon
