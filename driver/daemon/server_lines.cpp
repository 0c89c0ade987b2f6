// The side doors of the ports (run/tuvaro-lines/<PORT>), through which
// libkolvane-tty.so carries out for a PTY application what a PTY cannot:
// modem lines, line waits and counters, breaks and the full line settings.
// Their requests act on the handle of the application's open that the PTY
// bridge holds, so the open count stays that of the real opens.
#include <dirent.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dravik/vsprequests.h>

#include "driver/daemon/server.h"
#include "platform/paths.h"

namespace tuvaro::daemon {
namespace {

// What the library asks on an application's behalf: the lines, breaks, and
// reading the settings (which it sets through kPushSettings). Requests that
// move data, wait on the port's events or size its queues stay with the
// application's own doors.
bool side_request_allowed(uint32_t code) {
  switch (code) {
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_GET_CHARS:
    case kolvanetty::kPushSettings:
    case kolvanetty::kWaitLines:
    case kolvanetty::kGetCounters:
    case kolvanetty::kDrain:
      return true;
    default:
      return false;
  }
}

constexpr size_t kMaxDeferred = 256;  // per port

// Requests that act on the line as a real port would after the bytes
// written before them: they wait until those bytes are in TxQ (a drain until
// TxQ is empty).
bool ordered_after_writes(uint32_t code) {
  switch (code) {
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case kolvanetty::kPushSettings:
    case kolvanetty::kDrain:
      return true;
    default:
      return false;
  }
}

// Line waits one peer may keep: a few per application thread is what
// TIOCMIWAIT needs; more only cost the daemon memory and every line change a
// longer scan. Root (the dispatcher) is not limited.
constexpr size_t kMaxLineWaitsPerConnection = 64;
constexpr size_t kMaxLineWaitsPerUserAndPort = 256;

// Compares for inequality, not order, so a counter that wraps to 0 still counts as moved. A mask
// without any of the four bits never matches; such a wait ends only by cancel, by the end of the
// session or with its connection.
bool counters_moved(const kolvanetty::Counters& a, const kolvanetty::Counters& b, uint32_t mask) {
  return ((mask & kolvanetty::kCts) && a.cts != b.cts) || ((mask & kolvanetty::kDsr) && a.dsr != b.dsr) ||
         ((mask & kolvanetty::kRing) && a.ring != b.ring) || ((mask & kolvanetty::kDcd) && a.dcd != b.dcd);
}

// The view borrows the struct. That holds because encode_reply() builds the message before reply()
// returns and the counters can change.
std::span<const uint8_t> bytes_of(const kolvanetty::Counters& c) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&c), sizeof c);
}

}  // namespace

// Runs before DriverEntry, so the directory exists when the first port opens its door. A missing
// group or a failed chown is not fatal; only failing to create the directory or set its mode stops
// the start.
bool Server::prepare_lines_dir(std::string* error) {
  lines_dir_ = platform::root_path(kolvanetty::kLinesDir);
  struct group grp, *found = nullptr;
  std::vector<char> buf(4096);
  // getgrnam_r also returns 0 when the group does not exist, so found has to be tested too. The
  // gid then stays -1 and the later chown calls are skipped.
  if (::getgrnam_r("dialout", &grp, buf.data(), buf.size(), &found) == 0 && found)
    dialout_gid_ = static_cast<int>(found->gr_gid);
  // Applications in the group dialout reach their port's side door; nobody
  // else gets further than the directory.
  if (!platform::make_dirs(lines_dir_, 0750) || ::chmod(lines_dir_.c_str(), 0750) != 0) {
    if (error) *error = "cannot create " + lines_dir_ + ": " + std::strerror(errno);
    return false;
  }
  if (dialout_gid_ >= 0 && ::chown(lines_dir_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(dialout_gid_)) != 0)
    log("cannot give " + lines_dir_ + " to the group dialout: " + std::strerror(errno));
  // Names are collected first so that the directory does not change while it is being read.
  std::vector<std::string> stale;
  if (DIR* d = ::opendir(lines_dir_.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) stale.push_back(e->d_name);
    ::closedir(d);
  }
  for (const auto& name : stale) ::unlink((lines_dir_ + "/" + name).c_str());
  // No port exists yet, so this writes an empty record and drops the entries of an earlier run.
  write_slaves_record();
  return true;
}

void Server::open_lines_door(Port& port) {
  port.lines_path = lines_dir_ + "/" + port.name;
  if (listen_socket(port.lines_path, port.lines_listen, 0660, "dialout") != STATUS_SUCCESS) {
    // Without it the port works as a plain PTY door.
    log(port.name + ": cannot listen on " + port.lines_path + ": " + std::strerror(errno) +
        "; modem lines are not available to applications on " + frontdoor_.path_of(port.name));
    port.lines_path.clear();
    return;
  }
  struct stat st;
  if (::stat(port.bridge->slave_path().c_str(), &st) == 0) port.slave_rdev = st.st_rdev;
  int lfd = port.lines_listen.get();
  std::string name = port.name;
  loop_.add(lfd, EPOLLIN, [this, lfd, name](uint32_t) { on_accept(lfd, name, true); });
}

void Server::close_lines_door(Port& port) {
  if (!port.lines_listen) return;
  loop_.remove(port.lines_listen.get());
  port.lines_listen.reset();
  ::unlink(port.lines_path.c_str());
}

void Server::write_slaves_record() {
  std::string text;
  for (const auto& [name, p] : ports_) {
    if (!p->lines_listen || p->slave_rdev == 0) continue;
    char b[32];
    std::snprintf(b, sizeof b, "%u:%u ", major(p->slave_rdev), minor(p->slave_rdev));
    text += b + name + "\n";
  }
  std::string path = platform::root_path(kolvanetty::kSlavesFile);
  std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) {
    log("cannot write " + tmp + ": " + std::strerror(errno));
    return;
  }
  // Every application reads it, whatever the daemon's umask.
  bool ok = ::fchmod(fileno(f), 0644) == 0;
  ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    log("cannot write " + path + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

bool Server::handle_side_hello(Connection& c, int passed_fd) {
  uint32_t status = STATUS_SUCCESS;
  DevicePtr dev = driver_->find_device(c.device_name);
  auto pit = ports_.find(c.device_name);
  if (!dev || pit == ports_.end()) {
    status = static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND);
  } else {
    // The requests act on the application's open: only a caller that holds
    // the slave open (and passed its descriptor to show it) may make them.
    struct stat st;
    if (passed_fd < 0 || ::fstat(passed_fd, &st) != 0 || !S_ISCHR(st.st_mode) || pit->second->slave_rdev == 0 ||
        st.st_rdev != pit->second->slave_rdev)
      status = static_cast<uint32_t>(STATUS_ACCESS_DENIED);
  }
  vspwire::Welcome w{vspwire::kMagic, vspwire::kVersion, status};
  std::vector<uint8_t> msg(sizeof w);
  std::memcpy(msg.data(), &w, sizeof w);
  queue_message(c, std::move(msg));
  if (status == STATUS_SUCCESS) {
    c.device = dev;
    return true;
  }
  c.close_after_flush = true;
  return false;
}

void Server::handle_side_request(Connection& c, const vspwire::Request& req) {
  const vspwire::RequestHeader& h = req.header;
  if (h.major == vspwire::kOpCancel) {
    auto it = c.inflight.find(h.target);
    if (it != c.inflight.end()) driver_->cancel(c.device, it->second);
    auto p = ports_.find(c.device_name);
    if (p == ports_.end()) return;
    auto& waits = p->second->line_waits;
    for (auto w = waits.begin(); w != waits.end(); ++w)
      if (w->connection == c.id && w->client_id == h.target) {
        line_wait_ended(*p->second, *w);
        waits.erase(w);
        reply(c, h.target, static_cast<uint32_t>(STATUS_CANCELLED), 0, {});
        break;
      }
    return;
  }
  const bool ioctl = h.major == static_cast<uint32_t>(MajorFunction::DeviceControl);
  if (!ioctl || !side_request_allowed(h.control_code)) {
    // Only what an application may ask of its own port.
    reply(c, h.id, static_cast<uint32_t>(STATUS_ACCESS_DENIED), 0, {});
    return;
  }
  auto pit = ports_.find(c.device_name);
  if (pit == ports_.end() || !pit->second->bridge) {
    reply(c, h.id, static_cast<uint32_t>(STATUS_NO_SUCH_DEVICE), 0, {});
    return;
  }
  Port& port = *pit->second;
  PtyBridge& bridge = *port.bridge;
  if (h.control_code == kolvanetty::kGetCounters) {
    reply(c, h.id, STATUS_SUCCESS, sizeof port.counters, bytes_of(port.counters));
    return;
  }
  // The rest acts on the application's open: the slave must be open.
  if (!bridge.ensure_open()) {
    reply(c, h.id, static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED), 0, {});
    return;
  }
  bridge.mark_pushed();
  if (ordered_after_writes(h.control_code) && !serving_deferred_ &&
      (!port.deferred.empty() || !bridge.flush_written() ||
       (h.control_code == kolvanetty::kDrain && !bridge.tx_empty()))) {
    if (port.deferred.size() >= kMaxDeferred) {  // the library has one at a time per thread
      reply(c, h.id, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES), 0, {});
      return;
    }
    port.deferred.emplace_back(c.id, req);
    return;
  }
  if (h.control_code == kolvanetty::kDrain) {
    reply(c, h.id, STATUS_SUCCESS, 0, {});
    return;
  }
  switch (h.control_code) {
    case kolvanetty::kWaitLines: {
      kolvanetty::WaitLinesMsg w{0, port.counters};
      const bool since = req.input.size() == sizeof w;
      if ((req.input.size() != 4 && !since) || h.output_length < sizeof(kolvanetty::Counters)) {
        reply(c, h.id, static_cast<uint32_t>(STATUS_INVALID_PARAMETER), 0, {});
        return;
      }
      std::memcpy(&w, req.input.data(), req.input.size());
      if (since && counters_moved(w.since, port.counters, w.mask)) {
        reply(c, h.id, STATUS_SUCCESS, sizeof port.counters, bytes_of(port.counters));
        return;
      }
      size_t& by_uid = port.line_waits_by_uid[c.uid];
      if (c.uid != 0 && (c.line_waits >= kMaxLineWaitsPerConnection || by_uid >= kMaxLineWaitsPerUserAndPort)) {
        reply(c, h.id, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES), 0, {});
        return;
      }
      ++by_uid;
      ++c.line_waits;
      port.line_waits.push_back(LineWait{c.id, h.id, w.mask, port.counters, c.uid});
      return;
    }
    default:
      break;
  }
  if (h.control_code == kolvanetty::kPushSettings) {
    if (req.input.size() != sizeof(kolvanetty::LineSettingsMsg)) {
      reply(c, h.id, static_cast<uint32_t>(STATUS_INVALID_PARAMETER), 0, {});
      return;
    }
    kolvanetty::LineSettingsMsg m;
    std::memcpy(&m, req.input.data(), sizeof m);
    platform::LineSettings s;
    s.iflag = m.iflag;
    s.oflag = m.oflag;
    s.cflag = m.cflag;
    s.lflag = m.lflag;
    std::memcpy(s.cc, m.cc, sizeof s.cc);
    s.ispeed = m.ispeed;
    s.ospeed = m.ospeed;
    reply(c, h.id, bridge.push_settings(s), 0, {});
    return;
  }
  const uint32_t in = static_cast<uint32_t>(req.input.size());
  const uint32_t out = std::min(h.output_length, vspwire::kMaxPayload);
  RequestPtr r = make_ioctl(h.control_code, req.input.data(), in, out, new_id(), bridge.file());
  pending_[r->id] = Pending{c.id, h.id, nullptr};
  c.inflight[h.id] = r->id;
  driver_->dispatch(bridge.device_ptr(), std::move(r));
}

void Server::side_closed(Connection& c) {
  for (auto& [client, rid] : c.inflight) driver_->cancel(c.device, rid);
  auto p = ports_.find(c.device_name);
  if (p == ports_.end()) return;
  Port& port = *p->second;
  std::erase_if(port.deferred, [&](const auto& d) { return d.first == c.id; });
  std::erase_if(port.line_waits, [&](const LineWait& w) {
    if (w.connection != c.id) return false;
    line_wait_ended(port, w);
    return true;
  });
}

void Server::line_wait_ended(Port& port, const LineWait& w) {
  auto u = port.line_waits_by_uid.find(w.uid);
  if (u != port.line_waits_by_uid.end() && --u->second == 0) port.line_waits_by_uid.erase(u);
  auto ci = connections_.find(w.connection);
  if (ci != connections_.end() && ci->second->line_waits > 0) --ci->second->line_waits;
}

void Server::serve_deferred() {
  for (auto& [name, p] : ports_) {
    Port& port = *p;
    while (!port.deferred.empty()) {
      auto [cid, req] = port.deferred.front();
      auto ci = connections_.find(cid);
      if (ci != connections_.end() && port.bridge) {
        if (!port.bridge->flush_written()) break;
        if (req.header.control_code == kolvanetty::kDrain && !port.bridge->tx_empty()) break;
      }
      port.deferred.pop_front();
      if (ci == connections_.end()) continue;
      serving_deferred_ = true;
      handle_side_request(*ci->second, req);
      serving_deferred_ = false;
    }
  }
}

// The last close of the slave ends the line waits, as a hang-up does on a
// real port.
void Server::session_ended(const std::string& name) {
  auto p = ports_.find(name);
  if (p == ports_.end()) return;
  std::vector<LineWait> waits;
  waits.swap(p->second->line_waits);
  p->second->line_waits_by_uid.clear();
  for (const auto& w : waits) {
    line_wait_ended(*p->second, w);
    auto ci = connections_.find(w.connection);
    if (ci != connections_.end()) reply(*ci->second, w.client_id, static_cast<uint32_t>(STATUS_CANCELLED), 0, {});
  }
  // What a caller proved at its Hello held for that session only.
  for (auto& [id, c] : connections_) {
    if (!c->side || c->device_name != name) continue;
    c->close_after_flush = true;
    if (c->out.empty()) to_close_.push_back(id);
    else update_connection_interest(*c);
  }
}

void Server::modem_status_set(const std::string& name, uint32_t lines) {
  auto p = ports_.find(name);
  if (p == ports_.end()) return;
  Port& port = *p->second;
  lines &= kolvanetty::kCts | kolvanetty::kDsr | kolvanetty::kRing | kolvanetty::kDcd;
  uint32_t changed = lines ^ port.lines;
  if (changed == 0) return;
  port.lines = lines;
  if (changed & kolvanetty::kCts) ++port.counters.cts;
  if (changed & kolvanetty::kDsr) ++port.counters.dsr;
  if (changed & kolvanetty::kRing) ++port.counters.ring;
  if (changed & kolvanetty::kDcd) ++port.counters.dcd;
  std::vector<LineWait> done;
  std::erase_if(port.line_waits, [&](const LineWait& w) {
    if (!counters_moved(w.at, port.counters, w.mask)) return false;
    line_wait_ended(port, w);
    done.push_back(w);
    return true;
  });
  for (const auto& w : done) {
    auto ci = connections_.find(w.connection);
    if (ci != connections_.end())
      reply(*ci->second, w.client_id, STATUS_SUCCESS, sizeof port.counters, bytes_of(port.counters));
  }
}

}  // namespace tuvaro::daemon
