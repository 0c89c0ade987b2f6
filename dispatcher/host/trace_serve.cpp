#include "dispatcher/host/trace_serve.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "dispatcher/config/log.h"
#include "dispatcher/core/port_trace.h"

namespace {

constexpr char kTraceGroup[] = "kolvane";
// Trace clients at once: each holds one of the status socket's reply threads.
constexpr int kMaxTraces = 8;
// Text of at most this size goes out as one message.
constexpr size_t kMessageBytes = 32 * 1024;
// Records gather this long after the first one woke the subscriber: one
// wake-up of each side per batch rather than per record, still live to a reader.
constexpr int kBatchMs = 20;

std::atomic<int> g_traces{0};

// Sends one message, waiting for room as long as the client stays and the
// service runs: a stalled client only makes its own ring skip records.
bool send_all(int fd, const std::string& text, int stopFd) {
  for (;;) {
    if (::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
}

long utc_offset() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  return localtime_r(&now, &tm) ? tm.tm_gmtoff : 0;
}

bool peer_permitted(int fd, std::string& why) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    why = "cannot tell who the client is";
    return false;
  }
  std::vector<gid_t> groups(64);
  socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0 && errno == ERANGE) {
    groups.resize(glen / sizeof(gid_t) + 1);
    glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) glen = 0;
  }
  groups.resize(glen / sizeof(gid_t));
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  bool exists = ::getgrnam_r(kTraceGroup, &gr, buf.data(), buf.size(), &found) == 0 && found;
  if (trace_permitted(cred.uid, cred.gid, groups, exists ? found->gr_gid : 0, exists)) return true;
  why = "tracing a port is for root and members of the " + std::string(kTraceGroup) + " group (uid " +
        std::to_string(cred.uid) + " is neither)";
  return false;
}

}  // namespace

bool parse_trace_request(const std::string& text, TraceRequest& out) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> out.port) || out.port.size() > 64) return false;
  while (in >> word) {
    if (word == "hex") out.hex = true;
    else if (word == "since-open") out.sinceOpen = true;
    else return false;
  }
  return true;
}

bool trace_permitted(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, gid_t traceGroup, bool groupExists) {
  if (uid == 0) return true;
  if (!groupExists) return false;
  if (gid == traceGroup) return true;
  for (gid_t g : groups)
    if (g == traceGroup) return true;
  return false;
}

void serve_trace(int fd, const std::string& request, int stopFd) {
  std::string why;
  TraceRequest req;
  if (!parse_trace_request(request, req)) {
    send_all(fd, "ERROR bad trace request: TRACE <port> [hex] [since-open]\n", stopFd);
    return;
  }
  if (!peer_permitted(fd, why)) {
    send_all(fd, "ERROR " + why + "\n", stopFd);
    return;
  }
  std::string name;
  std::shared_ptr<TraceHub> hub = find_trace_hub(req.port, name);
  if (!hub) {
    send_all(fd, "ERROR no port named " + req.port + " is served\n", stopFd);
    return;
  }
  if (g_traces.fetch_add(1) >= kMaxTraces) {
    g_traces.fetch_sub(1);
    send_all(fd, "ERROR " + std::to_string(kMaxTraces) + " traces run already\n", stopFd);
    return;
  }
  std::shared_ptr<TraceRing> ring = hub->subscribe();
  if (!ring) {
    g_traces.fetch_sub(1);
    send_all(fd, "ERROR " + name + " takes no more trace clients (" + std::to_string(TraceHub::kMaxSubscribers) +
                     " at most)\n", stopFd);
    return;
  }
  log_write(LOG_LEVEL_NOTIFY, "Trace of %s started", name.c_str());
  TraceFormat format;
  format.hex = req.hex;
  format.sinceOpen = req.sinceOpen;
  format.openUs = hub->openUs.load(std::memory_order_relaxed);
  format.utcOffset = utc_offset();
  std::string head = "OK tracing " + name;
  if (format.openUs) {
    TraceFormat wall = format;
    wall.sinceOpen = false;
    TraceRecord open;
    open.us = format.openUs;
    open.kind = TraceKind::Open;
    std::string when = format_trace_record(open, wall);
    head += ": the application has the port open since " + when.substr(0, when.find(' '));
  } else {
    head += ": no application has the port open";
  }
  bool ok = send_all(fd, head + "\n", stopFd);
  bool gone = false;
  while (ok && !gone) {
    pollfd fds[3] = {{ring->fd(), POLLIN, 0}, {fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents & POLLIN) break;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The client says nothing: anything but an end is read and ignored.
      char sink[256];
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    pollfd pause[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(pause, 2, kBatchMs) > 0) {
      if (pause[1].revents & POLLIN) break;
      if (pause[0].revents & (POLLHUP | POLLERR)) break;
    }
    std::string text;
    for (const TraceRecord& r : ring->take()) {
      if (r.kind == TraceKind::Gone) gone = true;
      text += format_trace_record(r, format);
      if (text.size() >= kMessageBytes) {
        ok = send_all(fd, text, stopFd);
        text.clear();
        if (!ok) break;
      }
    }
    if (ok && !text.empty()) ok = send_all(fd, text, stopFd);
  }
  hub->unsubscribe(ring);
  g_traces.fetch_sub(1);
  log_write(LOG_LEVEL_NOTIFY, "Trace of %s ended (%llu records skipped)", name.c_str(),
            static_cast<unsigned long long>(ring->skipped_total()));
}
