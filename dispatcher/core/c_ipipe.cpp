#include "dispatcher/core/c_ipipe.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dispatcher/config/log.h"
#include "dispatcher/core/ipipe_packet.h"
#include "dispatcher/core/ser_device.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr unsigned kPipeMode = 0660;

}  // namespace

std::string pipe_socket_path(const std::string& pipeName) {
  std::string name = pipeName;
  if (name.rfind(kPipePrefix, 0) == 0) name = name.substr(std::strlen(kPipePrefix));
  return platform::root_path("run/kolvane/pipe/" + name);
}

c_ipipe::c_ipipe(const std::string& incomingBase, const std::string& outgoingBase, const std::string& port)
    : vc_device(port), incomingName_(incomingBase), outgoingName_(outgoingBase) {
  pipeThread_.bind(this, &c_ipipe::pipe_thread, "PipeThread[" + port + "]");
}

c_ipipe::~c_ipipe() {
  if (deviceState.load() & 0x4) stop();
  pipeThread_.stop(kThreadStopMs);
  close_pipes();
}

void c_ipipe::log(int level, const char* format, ...) const {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_write(level, "[%s]: %s", name.c_str(), text);
}

int c_ipipe::create() {
  int state = deviceState.load();
  if (state != 0) {
    log(LOG_LEVEL_ERROR, "Unable to create device, state 0x%x", state);
    return 1;
  }
  // The port name becomes a file name: it may not leave the pipe folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    log(LOG_LEVEL_ERROR, "Unable to create device: \"%s\" cannot name a pipe", name.c_str());
    return 1;
  }
  incomingName_ += "_" + name;
  outgoingName_ += "_" + name;
  incomingPath_ = pipe_socket_path(incomingName_);
  outgoingPath_ = pipe_socket_path(outgoingName_);
  deviceState = 1;
  return 0;
}

int c_ipipe::start() {
  int state = deviceState.load();
  if (!(state & 0x1)) {
    log(LOG_LEVEL_ERROR, "Unable to start device, state 0x%x", state);
    return 1;
  }
  connectStop_ = readStop_ = writeStop_ = 0;
  stopWake_.reset();
  if (int rc = pipeThread_.start(1); rc != 0 && rc != 1)
    log(LOG_LEVEL_ERROR, "c_ipipe::start(): Unable to start pipe_thread, GLE = %i", rc);
  deviceState = 3;
  return 0;
}

int c_ipipe::resume() {
  int state = deviceState.load();
  if ((state & 0x3) != 0x3) {
    log(LOG_LEVEL_ERROR, "Unable to resume device, state 0x%x", state);
    return 1;
  }
  int rc = pipeThread_.resume();
  if (rc != 0) return rc;
  deviceState = 4;
  return 0;
}

int c_ipipe::stop() {
  int state = deviceState.load();
  if (!(state & 0x4)) {
    log(LOG_LEVEL_ERROR, "Unable to stop device, state 0x%x", state);
    return 1;
  }
  connectStop_ = readStop_ = writeStop_ = 1;
  stopWake_.set();
  log(LOG_LEVEL_NOTIFY, "ipipe: Waiting for PipeThread termination");
  pipeThread_.stop(kThreadStopMs);
  if (pipeThread_.isRunning())
    log(LOG_LEVEL_ERROR, "ipipe: Unable to terminate PipeThread");
  else
    log(LOG_LEVEL_SYSTEM, "ipipe: PipeThread stopped.");
  deviceState = 1;
  return 0;
}

int c_ipipe::destroy() {
  int state = deviceState.load();
  if (!(state & 0x1)) {
    log(LOG_LEVEL_ERROR, "Unable to stop device, state 0x%x", state);
    return 1;
  }
  close_pipes();
  log(LOG_LEVEL_SYSTEM, "%s has been closed", name.c_str());
  return 0;
}

void c_ipipe::close_pipes() {
  {
    // A writer that gives up on a stuck client shuts incoming_ down too.
    std::lock_guard<std::mutex> guard(outLock_);
    incoming_.reset();
    outgoing_.reset();
  }
  // Listening sockets go with their names, so a client sees "nobody there"
  // rather than a pipe that never answers.
  if (incomingListen_) ::unlink(incomingPath_.c_str());
  if (outgoingListen_) ::unlink(outgoingPath_.c_str());
  incomingListen_.reset();
  outgoingListen_.reset();
}

int c_ipipe::update_cts() {
  int cts = worker ? worker->cts.load() : 0;
  write_outgoing(ipipe::cts_packet(cts));
  return 0;
}

int c_ipipe::update_dsr() { return 0; }

int c_ipipe::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Every byte travels: one 34-byte packet per 30 bytes.
  uint32_t sent = 0;
  while (sent < length) {
    uint32_t n = std::min<uint32_t>(length - sent, ipipe::kDataPayload);
    if (write_outgoing(ipipe::data_packet(bytes + sent, n)) != 0) break;
    sent += n;
  }
  written = sent;
  if (sent < length) add_dropped(length - sent);
  return 0;
}

int c_ipipe::write_outgoing(const std::string& packet) {
  std::lock_guard<std::mutex> guard(outLock_);
  if (!outgoing_) return -3;  // no client: the data has nowhere to go
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  for (;;) {
    ssize_t n = ::send(outgoing_.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      if (errno != EPIPE && errno != ECONNRESET && !writeStop_)
        log(LOG_LEVEL_ERROR, "write_outgoing() : Write error: %d", errno);
      return errno == EPIPE || errno == ECONNRESET ? -3 : -2;
    }
    if (writeStop_) return -3;
    pollfd fds[2] = {{outgoing_.get(), POLLOUT, 0}, {stopWake_.fd(), POLLIN, 0}};
    int wait = platform::remaining_ms(kWriteTimeoutMs, deadline);
    if (wait == 0) {
      log(LOG_LEVEL_WARN, "write_outgoing() : client takes no data for %d ms, disconnecting it",
          kWriteTimeoutMs);
      // The pipe thread sees the hang-up and waits for the next client.
      ::shutdown(outgoing_.get(), SHUT_RDWR);
      if (incoming_) ::shutdown(incoming_.get(), SHUT_RDWR);
      return -3;
    }
    ::poll(fds, 2, wait);
  }
}

int c_ipipe::create_pipes() {
  close_pipes();
  std::string dir = platform::root_path("run/kolvane/pipe");
  // The group dialout reaches the pipes, whatever the service's umask.
  if (!platform::make_dirs_exact(dir, 0755)) {
    log(LOG_LEVEL_ERROR, "Unable to create pipe \"%s\", Error = %d", incomingName_.c_str(), errno);
    return -1;
  }
  incomingListen_ = platform::listen_seqpacket(incomingPath_, kPipeMode, "dialout", 1);
  if (!incomingListen_) {
    log(LOG_LEVEL_ERROR, "Unable to create pipe \"%s\", Error = %d", incomingName_.c_str(), errno);
    return -1;
  }
  outgoingListen_ = platform::listen_seqpacket(outgoingPath_, kPipeMode, "dialout", 1);
  if (!outgoingListen_) {
    log(LOG_LEVEL_ERROR, "Unable to create pipe \"%s\", Error = %d", outgoingName_.c_str(), errno);
    close_pipes();
    return -1;
  }
  return 0;
}

// The two halves of a client must come from one user within this time;
// otherwise both are dropped: nobody holds one half to block the port or
// takes the other half of someone else's pair.
static constexpr auto kPairDeadline = std::chrono::seconds(4);

static bool peer_uid(int fd, uid_t* uid) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

int c_ipipe::connect_pipes() {
  platform::UniqueFd in, out;
  std::chrono::steady_clock::time_point first{};
  while (!in || !out) {
    if (connectStop_) return 0;
    std::vector<pollfd> fds;
    fds.push_back({stopWake_.fd(), POLLIN, 0});
    if (!in) fds.push_back({incomingListen_.get(), POLLIN, 0});
    if (!out) fds.push_back({outgoingListen_.get(), POLLIN, 0});
    int wait = -1;
    if (in || out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first + kPairDeadline -
                                                                        std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      log(LOG_LEVEL_ERROR, "connect_pipes() : Error ConnectNamedPipe(hIncomingPipe): %d", errno);
      return -2;
    }
    const bool had_one = in || out;
    if (!in) {
      in = platform::accept_client(incomingListen_.get());
      if (!in && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        log(LOG_LEVEL_ERROR, "connect_pipes() : Error ConnectNamedPipe(hIncomingPipe): %d", errno);
        return -2;
      }
    }
    if (!out) {
      out = platform::accept_client(outgoingListen_.get());
      if (!out && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        log(LOG_LEVEL_ERROR, "connect_pipes() : Error ConnectNamedPipe(hOutgoingPipe): %d", errno);
        return -3;
      }
    }
    if (!had_one && (in || out)) first = std::chrono::steady_clock::now();
    uid_t in_uid = 0, out_uid = 0;
    const bool mismatch = in && out && (!peer_uid(in.get(), &in_uid) || !peer_uid(out.get(), &out_uid) ||
                                        in_uid != out_uid);
    const bool late = (in || out) && !(in && out) && std::chrono::steady_clock::now() >= first + kPairDeadline;
    if (mismatch || late) {
      if (mismatch)
        log(LOG_LEVEL_WARN, "pipe::%s and %s were opened by different users (%u, %u); both closed",
            incomingName_.c_str(), outgoingName_.c_str(), static_cast<unsigned>(in_uid),
            static_cast<unsigned>(out_uid));
      else
        log(LOG_LEVEL_WARN, "pipe::only one of %s and %s was opened within %d s; closed", incomingName_.c_str(),
            outgoingName_.c_str(), static_cast<int>(kPairDeadline.count()));
      in.reset();
      out.reset();
    }
  }
  // One client at a time: the names go until this client leaves.
  ::unlink(incomingPath_.c_str());
  ::unlink(outgoingPath_.c_str());
  incomingListen_.reset();
  outgoingListen_.reset();
  std::lock_guard<std::mutex> guard(outLock_);
  incoming_ = std::move(in);
  outgoing_ = std::move(out);
  return 0;
}

int c_ipipe::pipe_thread(MessageThread<c_ipipe>& thread) {
  platform::Event& stopEvent = thread.stopEvent();
  while (!stopEvent.is_set() && !readStop_) {
    log(LOG_LEVEL_NOTIFY, "pipe::Listening...");
    if (create_pipes() != 0) {
      log(LOG_LEVEL_ERROR, "pipe::Unable to create pipes");
      platform::wait_any({&stopEvent, &stopWake_}, 1000);
      continue;
    }
    if (connect_pipes() != 0) {
      log(LOG_LEVEL_ERROR, "pipe::Unable to connect pipes");
      platform::wait_any({&stopEvent, &stopWake_}, 1000);
      continue;
    }
    if (connectStop_ || stopEvent.is_set()) break;
    int outFd;
    {
      std::lock_guard<std::mutex> guard(outLock_);
      outFd = outgoing_.get();
    }
    log(LOG_LEVEL_NOTIFY, "pipe::New client has been connected. Pipes(0x%x/0x%x)", incoming_.get(), outFd);
    serve_client();
    if (!readStop_) log(LOG_LEVEL_NOTIFY, "pipe::client (0x%x/0x%x) has been disconnected.", incoming_.get(), outFd);
    close_pipes();
  }
  close_pipes();
  return 0;
}

void c_ipipe::serve_client() {
  std::vector<uint8_t> buffer(ipipe::kMaxPacket);
  int outFd;
  {
    std::lock_guard<std::mutex> guard(outLock_);
    outFd = outgoing_.get();
  }
  while (!readStop_) {
    pollfd fds[3] = {{incoming_.get(), POLLIN, 0}, {outFd, POLLRDHUP, 0}, {stopWake_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log(LOG_LEVEL_ERROR, "read_incoming() : Read error: %d", errno);
      return;
    }
    if (readStop_) return;
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return;  // the client closed its reading side
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(incoming_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ECONNRESET) log(LOG_LEVEL_ERROR, "read_incoming() : Read error: %d", errno);
      return;
    }
    if (n == 0) return;  // orderly disconnect
    size_t got = static_cast<size_t>(n);
    if (got > buffer.size()) {
      log(LOG_LEVEL_WARN, "pipe:: packet of %zu bytes is longer than any packet can be, cut to %zu", got,
          buffer.size());
      got = buffer.size();
    }
    handle_packet(buffer.data(), got);
  }
}

void c_ipipe::handle_packet(const uint8_t* packet, size_t received) {
  ipipe::Incoming in = ipipe::parse(packet, received);
  if (in.tooSmall) {
    log(LOG_LEVEL_ERROR, "pipe:: package length is too small");
    return;
  }
  if (!worker) return;
  switch (in.command) {
    case ipipe::kData:
      trace.data(TraceDir::ToDevice, in.payload, in.payloadLength);
      worker->underlying_onWrite(name, in.payload, static_cast<uint32_t>(in.payloadLength));
      break;
    case ipipe::kApplyRts:
      worker->setRTS();
      break;
    case ipipe::kSetLine:
      if (!in.hasLine) {
        log(LOG_LEVEL_WARN, "pipe:: command 4 carries %zu of the 7 setting bytes, ignored", received - ipipe::kHeader);
        break;
      }
      worker->setBaudRate(in.line.baud);
      worker->setLineControl(in.line.dataBits, in.line.parity, in.line.stopBits);
      break;
    case ipipe::kQueryLine: {
      ipipe::LineSettings s;
      s.baud = worker->getBaudRate();
      worker->getLineControl(s.dataBits, s.parity, s.stopBits);
      write_outgoing(ipipe::line_packet(s));
      break;
    }
    default:
      log(LOG_LEVEL_WARN, "pipe:: command code %i undefined", in.command);
  }
}
