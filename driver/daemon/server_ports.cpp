// The ports' names outside the driver: each port's socket, back-door link,
// front-door link and PTY bridge.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/daemon/server.h"
#include "platform/unix_socket.h"

namespace tuvaro::daemon {

// Every listening socket comes from the one helper that gives it its mode and
// group before it listens and shows its name only then.
NTSTATUS Server::listen_socket(const std::string& path, platform::UniqueFd& out, unsigned mode, const char* group) {
  platform::UniqueFd fd = platform::listen_seqpacket(path, mode, group, 64);
  if (!fd) {
    // Each branch reads the errno left by listen_seqpacket, so no call that could change it may
    // come in between. A name already taken becomes a collision, exhausted descriptors or memory a
    // resource error.
    if (errno == ENAMETOOLONG) return STATUS_OBJECT_NAME_INVALID;
    if (errno == EEXIST || errno == EADDRINUSE) return STATUS_OBJECT_NAME_COLLISION;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_UNSUCCESSFUL;
  }
  out = std::move(fd);
  return STATUS_SUCCESS;
}

NTSTATUS Server::create_port_links(const std::string& name) {
  if (ports_.count(name)) return STATUS_OBJECT_NAME_COLLISION;
  auto port = std::make_unique<Port>();
  port->name = name;
  std::string error;
  // The PTY comes first: if it fails, nothing is on disk yet and there is nothing to undo.
  auto pty = platform::Pty::open(&error);
  if (!pty) {
    log(name + ": cannot create its PTY: " + error);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->socket_path = run_dir_ + "/" + name;
  port->backdoor_path = run_dir_ + "/BackDoor." + name;
  NTSTATUS st = listen_socket(port->socket_path, port->listen);
  if (st != STATUS_SUCCESS) {
    log(name + ": cannot listen on " + port->socket_path + ": " + std::strerror(errno));
    return st;
  }
  // Valid only once the BackDoor link is ours, and only until port is moved into ports_.
  auto undo_socket = [&] {
    ::unlink(port->socket_path.c_str());
    ::unlink(port->backdoor_path.c_str());
  };
  // The target is the bare name, so the link resolves to the socket beside it in run_dir_. If this
  // fails, only the socket is unlinked, because an existing link belongs to someone else.
  if (::symlink(name.c_str(), port->backdoor_path.c_str()) != 0) {
    st = errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
    ::unlink(port->socket_path.c_str());
    return st;
  }
  st = frontdoor_.make(name, pty->slave_path());
  if (st != STATUS_SUCCESS) {
    if (st == STATUS_OBJECT_NAME_COLLISION) log(name + ": " + frontdoor_.path_of(name) + " exists and is not ours");
    undo_socket();
    return st;
  }
  // Must precede the bridge, which takes *pty by move.
  port->watch = inotify_.add_watch(pty->slave_path(), IN_OPEN);  // closes: the master hangs up
  if (port->watch < 0) {
    log(name + ": inotify on " + pty->slave_path() + ": " + std::strerror(errno));
    frontdoor_.remove(name);
    undo_socket();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->bridge = std::make_unique<PtyBridge>(name, std::move(*pty), *this, loop_);
  int lfd = port->listen.get();
  loop_.add(lfd, EPOLLIN, [this, lfd, name](uint32_t) { on_accept(lfd, name); });
  // A raw pointer: the Port stays at its heap address when its unique_ptr moves into ports_, and
  // delete_port_links erases this entry before freeing it.
  watches_[port->watch] = port.get();
  Port& added = *port;
  ports_[name] = std::move(port);
  open_lines_door(added);
  // Needs the port in ports_ and its slave_rdev, which open_lines_door has just set.
  write_slaves_record();
  return STATUS_SUCCESS;
}

void Server::delete_port_links(const std::string& name) {
  auto it = ports_.find(name);
  if (it == ports_.end()) return;
  Port& p = *it->second;
  // What the deletion cancelled goes out before the connections are closed.
  drain_completions();
  // Leaves the loop while the descriptor is still open; after the reset get() no longer yields it.
  loop_.remove(p.listen.get());
  p.listen.reset();
  ::unlink(p.socket_path.c_str());
  ::unlink(p.backdoor_path.c_str());
  frontdoor_.remove(name);
  close_lines_door(p);
  close_data_channel(p);
  inotify_.remove_watch(p.watch);
  watches_.erase(p.watch);
  // Kept only to compare addresses once the bridge is gone. Side-door requests carry a null bridge
  // in pending_, so they stay.
  PtyBridge* bridge = p.bridge.get();
  p.bridge.reset();
  for (auto i = pending_.begin(); i != pending_.end();)
    i = i->second.bridge == bridge ? pending_.erase(i) : std::next(i);
  // Frees the Port and its key; name is still used below, so callers must not pass a reference to
  // either.
  ports_.erase(it);
  write_slaves_record();
  for (auto& [id, c] : connections_)
    if (c->device_name == name && !c->close_after_flush) {
      c->close_after_flush = true;
      // With output still queued, the connection stays until that is written.
      if (flush(*c) && c->out.empty()) to_close_.push_back(id);
      else update_connection_interest(*c);
    }
  if (!stopping_) close_marked();
}

}  // namespace tuvaro::daemon
