// kolvanectl: what a running dispatcher serves.
//   status [--json]  the configuration pipe's reply: every port worker
//   stats [--json | --prometheus]   per-port counters from the status socket
//   ports            the virtual COM ports and the processes holding them
//   trace <port> [--hex] [--since-open]   live records of one port (root or the kolvane group)
// Exit codes: 0 ok, 1 the dispatcher is not running, 2 bad usage.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kolvane_version.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "status_format.h"

namespace {

// Limit in milliseconds for the wait in ask, which passes it to poll and also prints it in the
// error message.
constexpr int kTimeoutMs = 5000;

int usage(FILE* out) {
  std::fprintf(out,
               "usage: kolvanectl status [--json]   ports served by the running dispatcher\n"
               "       kolvanectl stats [--json]    per-port counters (bytes, drops, errors, open state)\n"
               "       kolvanectl stats --prometheus   the same for node_exporter's textfile collector\n"
               "       kolvanectl ports             virtual COM ports and the processes holding them\n"
               "       kolvanectl trace <port> [--hex] [--since-open]\n"
               "                                    live view of one port's data, lines, opens and closes\n"
               "       kolvanectl --version\n");
  return out == stdout ? 0 : 2;
}

// One reply message from the socket `name` after sending `request` (if any);
// false with a message on stderr when the dispatcher does not answer.
bool ask(const char* name, const std::string& request, std::string& reply) {
  std::string path = platform::root_path(std::string("run/kolvane/pipe/") + name);
  // A seqpacket socket keeps message boundaries, so the single recv below gets one whole message
  // and needs no loop to assemble it.
  platform::UniqueFd fd = platform::connect_seqpacket(path);
  if (!fd) {
    std::fprintf(stderr, "kolvanectl: the dispatcher is not running (cannot connect to %s: %s)\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // An empty request sends nothing and just waits for the peer to speak, which is how status uses
  // this. With MSG_NOSIGNAL a closed peer gives an error to report, where SIGPIPE would end the
  // program silently.
  if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    std::fprintf(stderr, "kolvanectl: cannot send to %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  pollfd p{fd.get(), POLLIN, 0};
  // Without this wait, recv would block for as long as a connected peer stayed silent.
  if (::poll(&p, 1, kTimeoutMs) <= 0) {
    std::fprintf(stderr, "kolvanectl: no answer from %s within %d ms\n", path.c_str(), kTimeoutMs);
    return false;
  }
  // Bytes of a message beyond the buffer are lost on a seqpacket socket, so it is made large. One
  // MiB holds a configuration reply of up to 9799 workers at 107 bytes each plus the 8-byte
  // header.
  std::vector<char> buf(1 << 20);
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  // Zero means that the peer closed the connection without answering, so it counts as a failure
  // like a negative result.
  if (n <= 0) {
    std::fprintf(stderr, "kolvanectl: no reply from %s\n", path.c_str());
    return false;
  }
  reply.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

// Returns the target of a symbolic link, or an empty string if the path can't be read as one.
// readlink doesn't add a terminating NUL, so the string is built from the returned length.
std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Finds the holders by comparing the target of each COM link with the targets of the descriptors
// under /proc. It doesn't contact the dispatcher, so it works without one running, and it returns
// 0 even when there are no ports.
int list_ports() {
  std::string dev = platform::root_path("dev");
  // The map also fixes the order of the output, which is by text: COM10 comes before COM2.
  std::map<std::string, std::string> ports;  // name -> pts path
  if (DIR* d = ::opendir(dev.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "COM", 3) == 0) ports[e->d_name] = link_target(dev + "/" + e->d_name);
    ::closedir(d);
  }
  std::map<std::string, std::vector<std::string>> holders;
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* p = ::readdir(proc)) {
      // Process directories in /proc are named by their number; other entries are passed over.
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      // The process may have ended since the directory was read, or may belong to another user. It
      // is skipped without a message, so an unprivileged run can show "-" for a port that is in
      // use.
      if (!fds) continue;
      std::string comm;
      // The process can also vanish at this point. The name then stays empty and the holder is
      // shown with empty parentheses.
      if (FILE* f = std::fopen((std::string("/proc/") + p->d_name + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) comm = buf;
        std::fclose(f);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      }
      // The entries "." and ".." come through here as well. They aren't links, so their target is
      // empty, and the test for an empty pts path keeps them from matching a port whose own link
      // couldn't be read. A process is added once per matching descriptor.
      while (struct dirent* e = ::readdir(fds)) {
        std::string target = link_target(fdDir + "/" + e->d_name);
        for (const auto& [name, pts] : ports)
          if (!pts.empty() && target == pts) holders[name].push_back(std::string(p->d_name) + " (" + comm + ")");
      }
      ::closedir(fds);
    }
    ::closedir(proc);
  }
  std::printf("%-10s %-14s %s\n", "PORT", "TTY", "HELD BY");
  for (const auto& [name, pts] : ports) {
    std::string who;
    for (const auto& h : holders[name]) who += (who.empty() ? "" : ", ") + h;
    std::printf("%-10s %-14s %s\n", name.c_str(), pts.c_str(), who.empty() ? "-" : who.c_str());
  }
  return 0;
}

// Subscribes to one port's trace and copies its lines to stdout until the
// dispatcher ends it (exit 0) or refuses (exit 1, its reason on stderr).
int trace(const std::string& port, bool hex, bool sinceOpen) {
  std::string path = platform::root_path("run/kolvane/pipe/KOLVANE_STATUS");
  platform::UniqueFd fd = platform::connect_seqpacket(path);
  if (!fd) {
    std::fprintf(stderr, "kolvanectl: the dispatcher is not running (cannot connect to %s: %s)\n", path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::string request = "TRACE " + port + (hex ? " hex" : "") + (sinceOpen ? " since-open" : "");
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    std::fprintf(stderr, "kolvanectl: cannot send to %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, kTimeoutMs) <= 0) {
    std::fprintf(stderr, "kolvanectl: no answer from %s within %d ms\n", path.c_str(), kTimeoutMs);
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<char> buf(256 * 1024);
  bool first = true;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (first) std::fprintf(stderr, "kolvanectl: no reply from %s\n", path.c_str());
      return first ? 1 : 0;
    }
    if (first && n >= 6 && std::memcmp(buf.data(), "ERROR ", 6) == 0) {
      std::fprintf(stderr, "kolvanectl: %.*s", static_cast<int>(n - 6), buf.data() + 6);
      return 1;
    }
    first = false;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  std::string cmd = argv[1];
  if (cmd == "trace") {
    std::string port;
    bool hex = false, sinceOpen = false;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--hex") == 0) hex = true;
      else if (std::strcmp(argv[i], "--since-open") == 0) sinceOpen = true;
      else if (argv[i][0] != '-' && port.empty() && std::strpbrk(argv[i], " \t\n") == nullptr) port = argv[i];
      else return usage(stderr);
    }
    if (port.empty()) return usage(stderr);
    return trace(port, hex, sinceOpen);
  }
  bool json = false, prometheus = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0 && cmd != "ports" && !prometheus) json = true;
    else if (std::strcmp(argv[i], "--prometheus") == 0 && cmd == "stats" && !json) prometheus = true;
    else return usage(stderr);
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return usage(stdout);
  if (cmd == "--version") {
    std::printf("kolvanectl %s\n", KOLVANE_VERSION_TEXT);
    return 0;
  }
  if (cmd == "ports") return list_ports();
  if (cmd == "status") {
    std::string reply;
    if (!ask("KOLVANE_CONFIG", "", reply)) return 1;
    kolvanectl::ConfigReply r;
    if (!kolvanectl::parse_config_reply(reply, r)) {
      std::fprintf(stderr, "kolvanectl: the configuration pipe sent %zu bytes that are not a whole reply\n",
                   reply.size());
      return 1;
    }
    std::fputs((json ? kolvanectl::status_json(r) : kolvanectl::status_table(r)).c_str(), stdout);
    return 0;
  }
  if (cmd == "stats") {
    std::string reply;
    std::vector<kolvanectl::Port> ports;
    bool ok = ask("KOLVANE_STATUS", "STATUS", reply);
    if (ok && !kolvanectl::parse_status_reply(reply, ports)) {
      std::fprintf(stderr, "kolvanectl: the status socket sent a reply this version cannot read\n");
      ok = false;
    }
    // A scrape still gets kolvane_up 0, so a stopped dispatcher raises an alert.
    if (prometheus) std::fputs(kolvanectl::stats_prometheus(ok ? &ports : nullptr).c_str(), stdout);
    if (!ok) return 1;
    if (!prometheus)
      std::fputs((json ? kolvanectl::stats_json(ports) : kolvanectl::stats_table(ports)).c_str(), stdout);
    return 0;
  }
  return usage(stderr);
}
