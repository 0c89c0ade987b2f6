/*
 * Runs a small socket server on its own thread, so that a client library can be tested against a
 * driver model whose state the test controls. The thread polls an eventfd, the listening sockets
 * and the accepted connections, answers the first message on a connection with a welcome, and
 * passes later ones to canned replies, the control requests or the port requests. Test calls
 * change the same model from outside, so both sides take one mutex, which is released only while
 * polling. A wait for changes may stay unanswered until the test raises an event, another request
 * ends it or its connection closes.
 */
#pragma once
// A stand-in for the driver daemon: serves the request transport on
// run/tuvaro/KOLVANE-VSP-CONTROL and one socket per port (with its
// BackDoor.<PORT> link) and answers from a small in-memory model of the
// driver: port creation and deletion with open counts, the accumulated change
// mask with its wait and cancel rules, the back-door data and settings
// requests. The test side plays the application through raise() and
// app_write(). Canned replies (override) produce the odd answers a real
// driver never gives (wrong lengths).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dravik/vsprequests.h>

#include "platform/ntstatus.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "portapi/transport/vsp_wire.h"

namespace testutil {

class FakeTuvaro {
 public:
  // `information` is sent as given and not derived from `output`, so a test can make the two
  // disagree.
  struct Canned {
    uint32_t status = 0;
    uint32_t information = 0;
    std::vector<uint8_t> output;
  };

  // The directory must exist before the socket is bound, and the control socket before the thread
  // polls it. The thread starts in the body because the mutex and the model are declared after
  // `thread_` and would not yet be constructed in the initializer list.
  FakeTuvaro() : dir_(platform::root_path("run/tuvaro")), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    platform::make_dirs(dir_, 0700);
    control_ = listen_at(dir_ + "/" + dravik::kControlDeviceName);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeTuvaro() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    // The thread polls without a timeout, so without this wake-up join() could block forever. Once
    // it has returned, nobody else touches the model and the clean-up needs no lock.
    poke();
    thread_.join();
    for (auto& [name, port] : ports_) unlink_port(name);
    ::unlink((dir_ + "/" + dravik::kControlDeviceName).c_str());
  }

  FakeTuvaro(const FakeTuvaro&) = delete;
  FakeTuvaro& operator=(const FakeTuvaro&) = delete;

  // Creates a port as the add-port request does.
  void add_port(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    create_port_locked(name);
  }

  // The application changed something: accumulate and complete a pending wait.
  void raise(const std::string& port, uint32_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    Port& p = ports_.at(port);
    p.mask |= bits;
    if (p.waits.empty()) return;
    Pending w = p.waits.front();
    p.waits.pop_front();
    reply_u32(w.fd, w.id, STATUS_SUCCESS, p.mask);
    p.mask = 0;
  }

  // Bytes the application wrote (for back-door reads).
  void app_write(const std::string& port, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_.at(port).tx += bytes;
  }
  // Bytes given to the application by back-door writes.
  std::string app_read(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.at(port).rx;
  }
  uint32_t modem_status(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.at(port).msl;
  }
  void set_modem_control(const std::string& port, uint32_t mcl) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_.at(port).mcl = mcl;
  }
  // An unknown port counts as zero waits here, while the accessors above throw, so a test can poll
  // this before the port exists.
  size_t pending_waits(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ports_.find(port);
    return it == ports_.end() ? 0 : it->second.waits.size();
  }
  bool has_port(const std::string& port) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.count(port) != 0;
  }
  // Waits do not cancel earlier ones (to fill the change-wait pool).
  void stack_waits(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    stack_waits_ = on;
  }
  // Every request with `code` gets this answer.
  void override_reply(uint32_t code, Canned canned) {
    std::lock_guard<std::mutex> lock(mu_);
    canned_[code] = std::move(canned);
  }
  // Codes of the requests seen, in order.
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // A wait is identified by connection and request id together, so equal ids on two connections do
  // not clash.
  struct Pending {
    int fd;
    uint64_t id;
  };
  struct Port {
    platform::UniqueFd listener;
    uint32_t open_count = 0;
    uint32_t mask = 0;
    std::deque<Pending> waits;
    // `tx` runs from the application to back-door reads, `rx` from back-door writes to the
    // application.
    std::string tx, rx;
    uint32_t msl = 0, mcl = 0;
    VSP_TIMEOUTS timeouts{};
    VSP_RW_FILE_TIMING read_timing{}, write_timing{};
  };
  struct Conn {
    platform::UniqueFd fd;
    std::string port;  // "" for the control device
    // Set once the welcome has reported success. A refused connection keeps false, so closing it
    // does not lower the port's open count.
    bool created = false;
  };

  // A socket file left from an earlier run would make bind() fail, hence the unlink.
  // SOCK_SEQPACKET keeps message boundaries, so one recv() yields one whole request.
  platform::UniqueFd listen_at(const std::string& path) {
    ::unlink(path.c_str());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
      return {};
    return fd;
  }

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The caller holds `mu_`. The BackDoor link is relative and leads to the same socket, so opens
  // through either name share one open count. The poke makes the thread rebuild its poll list,
  // which does not yet contain the new listener.
  NTSTATUS create_port_locked(const std::string& name) {
    if (ports_.count(name)) return STATUS_INVALID_DEVICE_REQUEST;
    Port p;
    p.listener = listen_at(dir_ + "/" + name);
    ::symlink(name.c_str(), (dir_ + "/BackDoor." + name).c_str());
    ports_[name] = std::move(p);
    poke();
    return STATUS_SUCCESS;
  }

  void unlink_port(const std::string& name) {
    ::unlink((dir_ + "/" + name).c_str());
    ::unlink((dir_ + "/BackDoor." + name).c_str());
  }

  // MSG_NOSIGNAL turns a send to a closed peer into an ignored error instead of a SIGPIPE that
  // would end the test program.
  void reply(int fd, uint64_t id, NTSTATUS status, uint32_t info, std::span<const uint8_t> out) {
    auto msg = vspwire::encode_reply(id, static_cast<uint32_t>(status), info, out);
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  }
  void reply_u32(int fd, uint64_t id, NTSTATUS status, uint32_t v) {
    reply(fd, id, status, 4, {reinterpret_cast<const uint8_t*>(&v), 4});
  }
  template <typename T>
  void reply_struct(int fd, uint64_t id, const T& v) {
    reply(fd, id, STATUS_SUCCESS, sizeof v, {reinterpret_cast<const uint8_t*>(&v), sizeof v});
  }

  // The poll list is rebuilt each round as wake-up, control socket, port listeners, connections.
  // With two ports `nl` is 3, so listeners take indexes 1 to 3 and connections start at 4.
  // Listeners stay valid while the lock is released, because ports are deleted only on this
  // thread.
  void loop() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<struct pollfd> fds;
      std::vector<std::string> listener_names;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({control_.get(), POLLIN, 0});
        listener_names.push_back("");
        for (auto& [name, p] : ports_) {
          fds.push_back({p.listener.get(), POLLIN, 0});
          listener_names.push_back(name);
        }
        for (auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        // Reading resets the eventfd counter; otherwise every following poll() would return
        // immediately.
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      const size_t nl = listener_names.size();
      for (size_t i = 0; i < nl; ++i) {
        if (!(fds[1 + i].revents & POLLIN)) continue;
        int fd = ::accept4(fds[1 + i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back(Conn{platform::UniqueFd(fd), listener_names[i], false});
      }
      // Closed connections are gathered first and removed after the walk, so that `conns` does not
      // change while requests are being handled.
      std::vector<int> closed;
      for (size_t i = 1 + nl; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        std::vector<uint8_t> buf(sizeof(vspwire::RequestHeader) + vspwire::kMaxPayload);
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          closed.push_back(fds[i].fd);
          continue;
        }
        if (n < 0) continue;
        buf.resize(static_cast<size_t>(n));
        for (auto& c : conns)
          if (c.fd.get() == fds[i].fd) handle(c, buf);
      }
      for (int fd : closed) {
        for (auto it = conns.begin(); it != conns.end(); ++it) {
          if (it->fd.get() != fd) continue;
          if (!it->port.empty() && it->created && ports_.count(it->port)) {
            Port& p = ports_[it->port];
            --p.open_count;
            // Waits of the closed connection must go before its descriptor is closed, or a later
            // raise() would send to a number that may by then belong to another connection.
            std::erase_if(p.waits, [fd](const Pending& w) { return w.fd == fd; });
          }
          conns.erase(it);
          break;
        }
      }
    }
  }

  void handle(Conn& c, const std::vector<uint8_t>& msg) {
    // The first message is taken as the open request whatever it contains. A port accepts two
    // opens at a time; a third gets an error status in its welcome and is not counted.
    if (!c.created) {
      vspwire::Welcome w{vspwire::kMagic, vspwire::kVersion, 0};
      if (!c.port.empty()) {
        Port& p = ports_[c.port];
        if (p.open_count >= 2) w.status = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        else ++p.open_count, c.created = true;
      } else {
        c.created = true;
      }
      (void)!::send(c.fd.get(), &w, sizeof w, MSG_NOSIGNAL);
      return;
    }
    auto req = vspwire::decode_request(msg);
    if (!req) return;
    const auto& h = req->header;
    const int fd = c.fd.get();
    // A cancel gets no reply of its own: the wait it names is answered with STATUS_CANCELLED under
    // its original id. A target that is no longer waiting is ignored, as is one that belongs to
    // another connection.
    if (h.major == vspwire::kOpCancel) {
      if (c.port.empty() || !ports_.count(c.port)) return;
      auto& waits = ports_[c.port].waits;
      for (auto it = waits.begin(); it != waits.end(); ++it) {
        if (it->fd == fd && it->id == h.target) {
          reply(fd, it->id, STATUS_CANCELLED, 0, {});
          waits.erase(it);
          break;
        }
      }
      return;
    }
    seen_.push_back(h.control_code);
    if (auto it = canned_.find(h.control_code); it != canned_.end()) {
      reply(fd, h.id, static_cast<NTSTATUS>(it->second.status), it->second.information, it->second.output);
      return;
    }
    if (c.port.empty()) return control(fd, h, req->input);
    if (!ports_.count(c.port)) return reply(fd, h.id, STATUS_NO_SUCH_DEVICE, 0, {});
    port(ports_[c.port], fd, h, req->input);
  }

  void control(int fd, const vspwire::RequestHeader& h, const std::vector<uint8_t>& in) {
    if (h.control_code == IOCTL_CONTROL_GET_VERSION) {
      if (h.output_length < 8) return reply(fd, h.id, STATUS_BUFFER_TOO_SMALL, 0, {});
      uint32_t v[2] = {dravik::kDriverVersion, 0};
      return reply_struct(fd, h.id, v);
    }
    // Finding a zero byte first guarantees that the string built from the raw input ends inside
    // the buffer.
    const void* nul = in.empty() ? nullptr : std::memchr(in.data(), 0, in.size());
    if (!nul) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
    std::string name(reinterpret_cast<const char*>(in.data()));
    if (name.size() > dravik::kMaxPortNameLength) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
    auto it = ports_.find(name);
    switch (h.control_code) {
      case IOCTL_CONTROL_GET_OPEN_COUNT:
        return reply_u32(fd, h.id, STATUS_SUCCESS, it == ports_.end() ? 0 : it->second.open_count);
      case IOCTL_CONTROL_IS_VIRTUAL_PORT:
        return reply_u32(fd, h.id, STATUS_SUCCESS, it == ports_.end() ? 0 : 1);
      case IOCTL_BACK_DOOR_ADD_PORT:
        return reply(fd, h.id, create_port_locked(name), 0, {});
      case IOCTL_BACK_DOOR_DELETE_PORT:
        // An open port refuses deletion, so its connections do not lose the model beneath them.
        if (it == ports_.end() || it->second.open_count) return reply(fd, h.id, STATUS_UNSUCCESSFUL, 0, {});
        unlink_port(name);
        ports_.erase(it);
        return reply(fd, h.id, STATUS_SUCCESS, 0, {});
      default:
        return reply(fd, h.id, STATUS_INVALID_DEVICE_REQUEST, 0, {});
    }
  }

  void port(Port& p, int fd, const vspwire::RequestHeader& h, const std::vector<uint8_t>& in) {
    auto u32 = [&] {
      uint32_t v = 0;
      if (in.size() >= 4) std::memcpy(&v, in.data(), 4);
      return v;
    };
    switch (h.control_code) {
      // Takes at most what was asked for and removes it: with 10 bytes stored and room for 4, 4
      // are returned and 6 stay. With nothing stored the read succeeds at once with 0 bytes.
      case IOCTL_BACK_DOOR_READ: {
        size_t n = std::min<size_t>(h.output_length, p.tx.size());
        std::string out = p.tx.substr(0, n);
        p.tx.erase(0, n);
        return reply(fd, h.id, STATUS_SUCCESS, static_cast<uint32_t>(n),
                     {reinterpret_cast<const uint8_t*>(out.data()), n});
      }
      case IOCTL_BACK_DOOR_WRITE:
        p.rx.append(in.begin(), in.end());
        return reply(fd, h.id, STATUS_SUCCESS, static_cast<uint32_t>(in.size()), {});
      case IOCTL_BACK_DOOR_WAIT_CHANGES: {
        if (in.size() != 4 || h.output_length != 4) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
        const uint32_t word = u32();
        // Must be noted before the queue is cleared, since the answer to a cancel depends on it.
        const bool was_pending = !p.waits.empty();
        // Normally a new wait ends the earlier ones, which receive VSP_EVENT_CANCEL. A cancel word
        // ends them even when stacking is on, and is itself answered at once: without the cancel
        // bit if something was pending, otherwise unchanged.
        if (!stack_waits_ || (word & VSP_EVENT_CANCEL)) {
          for (const Pending& w : p.waits) reply_u32(w.fd, w.id, STATUS_SUCCESS, VSP_EVENT_CANCEL);
          p.waits.clear();
        }
        if (word & VSP_EVENT_CANCEL)
          return reply_u32(fd, h.id, STATUS_SUCCESS, was_pending ? (word & ~VSP_EVENT_CANCEL) : word);
        if (p.mask) {
          uint32_t m = p.mask;
          p.mask = 0;
          return reply_u32(fd, h.id, STATUS_SUCCESS, m);
        }
        // No reply is sent yet. The requested word is not kept either, so raise() reports whatever
        // bits it is given, asked for or not.
        p.waits.push_back({fd, h.id});
        return;
      }
      case IOCTL_BACK_DOOR_GET_DCB: {
        if (h.output_length < sizeof(DCB)) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
        DCB d{};
        d.DCBlength = 0;  // the library sets it
        d.BaudRate = 19200;
        d.ByteSize = 8;
        d.fBinary = 1;
        d.XonChar = 0x11;
        return reply_struct(fd, h.id, d);
      }
      case IOCTL_BACK_DOOR_GET_BUFFER_STATUS: {
        // The last two fields are the bytes waiting in `tx` and all bytes ever written to `rx`,
        // which is not drained.
        VSP_BUFFER_STATUS s{4096, 4096, static_cast<uint32_t>(p.tx.size()), static_cast<uint32_t>(p.rx.size())};
        return reply_struct(fd, h.id, s);
      }
      case IOCTL_BACK_DOOR_SET_TIMEOUTS:
        if (in.size() < sizeof p.timeouts) return reply(fd, h.id, STATUS_BUFFER_TOO_SMALL, 0, {});
        std::memcpy(&p.timeouts, in.data(), sizeof p.timeouts);
        return reply(fd, h.id, STATUS_SUCCESS, 0, {});
      case IOCTL_BACK_SET_MODEM_STATUS:
        if (in.size() != 4 || h.output_length != 0) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
        p.msl = u32();
        return reply(fd, h.id, STATUS_SUCCESS, 0, {});
      case IOCTL_BACK_GET_MODEM_CONTROL:
        return reply_u32(fd, h.id, STATUS_SUCCESS, p.mcl);
      case IOCTL_SET_READ_FILE_TIMING:
      case IOCTL_SET_WRITE_FILE_TIMING: {
        if (in.size() != 8) return reply(fd, h.id, STATUS_INVALID_PARAMETER, 0, {});
        // Both set requests share the size check and differ only in which record they fill.
        auto& t = h.control_code == IOCTL_SET_READ_FILE_TIMING ? p.read_timing : p.write_timing;
        std::memcpy(&t, in.data(), 8);
        return reply(fd, h.id, STATUS_SUCCESS, 0, {});
      }
      case IOCTL_GET_READ_FILE_TIMING:
        return reply_struct(fd, h.id, p.read_timing);
      case IOCTL_GET_WRITE_FILE_TIMING:
        return reply_struct(fd, h.id, p.write_timing);
      default:
        return reply(fd, h.id, STATUS_INVALID_DEVICE_REQUEST, 0, {});
    }
  }

  // The directory and the two descriptors below are set before the thread starts and not changed
  // afterwards, so they are read without the lock.
  std::string dir_;
  platform::UniqueFd wake_;
  platform::UniqueFd control_;
  std::thread thread_;

  std::mutex mu_;  // everything below, and every send
  bool stop_ = false;
  bool stack_waits_ = false;
  std::map<std::string, Port> ports_;
  std::map<uint32_t, Canned> canned_;
  std::vector<uint32_t> seen_;
};

}  // namespace testutil
