#pragma once
// `kolvanectl trace`: a status-socket client that asked "TRACE <port> [hex]
// [since-open]" gets the port's live records as text lines until it closes,
// the port goes away or the service stops. Only root and members of the
// kolvane group may subscribe: the socket itself is open to everyone.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class TraceHub;

struct TraceRequest {
  std::string port;
  bool hex = false;
  bool sinceOpen = false;
};
// False when `text` (what follows "TRACE ") is not a port name and known options.
bool parse_trace_request(const std::string& text, TraceRequest& out);

// Root, the group's id as primary group or among `groups`.
bool trace_permitted(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, gid_t traceGroup, bool groupExists);

// Serves one subscription on `fd` (a connected seqpacket socket) until the
// client goes, the port goes or `stopFd` becomes readable.
void serve_trace(int fd, const std::string& request, int stopFd);

// The trace hub of the endpoint called `port` (case-insensitive), and its name as configured; null if none.
std::shared_ptr<TraceHub> find_trace_hub(const std::string& port, std::string& name);
