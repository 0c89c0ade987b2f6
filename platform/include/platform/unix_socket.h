#pragma once
// Unix SOCK_SEQPACKET sockets (message boundaries kept): the dispatcher's
// pipes and the status socket are made with these.
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Listens at `path` (a stale socket file there is replaced; anything else
// that is not a socket is left alone and the call fails with EEXIST). The
// socket gets `mode`, and `group` when that group exists (nullptr: keep the
// process's). Non-blocking and close-on-exec. Invalid fd with errno set on
// failure.
UniqueFd listen_seqpacket(const std::string& path, unsigned mode, const char* group = nullptr,
                          int backlog = 64);

// Connects to `path` (blocking, close-on-exec). Invalid fd with errno set on
// failure.
UniqueFd connect_seqpacket(const std::string& path);

// Accepts one waiting client (non-blocking, close-on-exec); invalid fd with
// errno EAGAIN when none waits.
UniqueFd accept_client(int listen_fd);

}  // namespace platform
