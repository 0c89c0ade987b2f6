#include "dispatcher/core/c_ipipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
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

// Maps a Windows-style pipe name to a socket path: "\\.\pipe\abc_COM3" becomes
// "run/kolvane/pipe/abc_COM3" below the platform root. A name without the prefix is used whole.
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
  // stop() refuses a device that was started but not resumed, so the thread is also stopped
  // directly below. The pipes are closed last because the thread works on them.
  if (deviceState.load() & 0x4) stop();
  pipeThread_.stop(kThreadStopMs);
  close_pipes();
}

// Text beyond 1023 bytes is cut. The result is passed on as an argument, so a percent sign in it
// is not read as a format again.
void c_ipipe::log(int level, const char* format, ...) const {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_write(level, "[%s]: %s", name.c_str(), text);
}

// Works only from state 0, since a second run would append the port to the names again. Base "abc"
// and port "COM3" give "abc_COM3".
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
  // Flags and event still set by an earlier stop() would end the new thread at once, so they are
  // cleared before it starts.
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
  // State 4 replaces the bits of state 3, so start() and destroy() refuse a running device until
  // stop() sets it back to 1.
  deviceState = 4;
  return 0;
}

int c_ipipe::stop() {
  int state = deviceState.load();
  if (!(state & 0x4)) {
    log(LOG_LEVEL_ERROR, "Unable to stop device, state 0x%x", state);
    return 1;
  }
  // The flags are set before the event, so a thread woken from its poll already finds them and
  // does not go back to waiting.
  connectStop_ = readStop_ = writeStop_ = 1;
  stopWake_.set();
  log(LOG_LEVEL_NOTIFY, "ipipe: Waiting for PipeThread termination");
  pipeThread_.stop(kThreadStopMs);
  if (pipeThread_.isRunning())
    log(LOG_LEVEL_ERROR, "ipipe: Unable to terminate PipeThread");
  else
    log(LOG_LEVEL_SYSTEM, "ipipe: PipeThread stopped.");
  // The names from create() stay valid, so start() may follow again.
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
  clear_outbox();
  {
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
  std::vector<OutPacket> packet;
  packet.push_back({ipipe::cts_packet(cts), 0});
  queue_outgoing(std::move(packet));
  return 0;
}

int c_ipipe::update_dsr() { return 0; }

int c_ipipe::write(const void* data, uint32_t length, uint32_t& written) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Every byte travels: one 34-byte packet per 30 bytes.
  std::vector<OutPacket> packets;
  packets.reserve(length / ipipe::kDataPayload + 1);
  for (uint32_t at = 0; at < length;) {
    uint32_t n = std::min<uint32_t>(length - at, ipipe::kDataPayload);
    packets.push_back({ipipe::data_packet(bytes + at, n), n});
    at += n;
  }
  written = queue_outgoing(std::move(packets));
  if (written < length) add_dropped(length - written);
  return 0;
}

void c_ipipe::device_took() {
  // Pairs with the fence in serve_client: either this sees the flag or the
  // pipe thread sees the bytes the device took.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (inputHeld_.load(std::memory_order_relaxed)) tookWake_.set();
}

uint32_t c_ipipe::queue_outgoing(std::vector<OutPacket> packets) {
  uint32_t taken = 0;
  bool wake = false, firstDrop = false;
  {
    std::lock_guard<std::mutex> guard(boxLock_);
    if (!clientUp_ || writeStop_) return 0;  // no client: the data has nowhere to go
    bool full = false;
    for (auto& p : packets) {
      // Once full, the rest of this block goes too: no holes inside a block.
      full = full || (p.data ? boxData_ + p.data > kOutboxBytes : boxControl_ >= kOutboxControl);
      if (full) {
        if (p.data && !dropping_) firstDrop = dropping_ = true;
        episodeLost_ += p.data;
        continue;
      }
      wake = wake || box_.empty();
      boxData_ += p.data;
      if (!p.data) ++boxControl_;
      taken += p.data;
      box_.push_back(std::move(p));
    }
  }
  if (wake) boxWake_.set();
  if (firstDrop)
    log(LOG_LEVEL_WARN, "pipe::client takes no data: %zu bytes wait for it, device data beyond them is dropped",
        kOutboxBytes);
  return taken;
}

int c_ipipe::flush_outbox(int fd) {
  std::vector<OutPacket> batch;
  batch.reserve(kSendBatch);
  mmsghdr msgs[kSendBatch];
  iovec iov[kSendBatch];
  for (;;) {
    batch.clear();
    bool caughtUp = false;
    uint64_t lost = 0;
    {
      std::lock_guard<std::mutex> guard(boxLock_);
      if (box_.empty() && std::exchange(dropping_, false)) {
        caughtUp = true;
        lost = std::exchange(episodeLost_, 0);
      }
      while (!box_.empty() && batch.size() < kSendBatch) {
        batch.push_back(std::move(box_.front()));
        box_.pop_front();
      }
    }
    if (batch.empty()) {
      if (caughtUp)
        log(LOG_LEVEL_NOTIFY, "pipe::client takes data again; %llu byte(s) were dropped while it was behind",
            static_cast<unsigned long long>(lost));
      return 0;
    }
    std::memset(msgs, 0, sizeof msgs);
    for (size_t i = 0; i < batch.size(); ++i) {
      iov[i] = {batch[i].bytes.data(), batch[i].bytes.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(batch.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int err = errno;
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    {
      // Sent packets leave the bound; the others go back to the front, in order.
      std::lock_guard<std::mutex> guard(boxLock_);
      for (size_t i = 0; i < sent; ++i) {
        boxData_ -= batch[i].data;
        if (!batch[i].data) --boxControl_;
      }
      for (size_t i = batch.size(); i > sent; --i) box_.push_front(std::move(batch[i - 1]));
    }
    if (n < 0) {
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      if (err == EPIPE || err == ECONNRESET) return -3;
      log(LOG_LEVEL_ERROR, "write_outgoing() : Write error: %d", err);
      return -2;
    }
    if (sent < batch.size()) return 0;  // the client's socket is full
  }
}

void c_ipipe::clear_outbox() {
  size_t lost;
  {
    std::lock_guard<std::mutex> guard(boxLock_);
    lost = boxData_;
    box_.clear();
    boxData_ = boxControl_ = 0;
    episodeLost_ = 0;
    clientUp_ = dropping_ = false;
  }
  if (lost) {
    add_dropped(lost);
    log(LOG_LEVEL_NOTIFY, "pipe::%zu byte(s) of device data the client did not take are dropped", lost);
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
  {
    std::lock_guard<std::mutex> guard(outLock_);
    incoming_ = std::move(in);
    outgoing_ = std::move(out);
  }
  std::lock_guard<std::mutex> guard(boxLock_);
  clientUp_ = true;
  return 0;
}

int c_ipipe::pipe_thread(MessageThread<c_ipipe>& thread) {
  platform::Event& stopEvent = thread.stopEvent();
  while (!stopEvent.is_set() && !readStop_) {
    log(LOG_LEVEL_NOTIFY, "pipe::Listening...");
    if (create_pipes() != 0) {
      log(LOG_LEVEL_ERROR, "pipe::Unable to create pipes");
      // The pause keeps a lasting error from becoming a busy loop that floods the log; a stop ends
      // it early.
      platform::wait_any({&stopEvent, &stopWake_}, 1000);
      continue;
    }
    if (connect_pipes() != 0) {
      log(LOG_LEVEL_ERROR, "pipe::Unable to connect pipes");
      platform::wait_any({&stopEvent, &stopWake_}, 1000);
      continue;
    }
    // Must come before the pipes are used: after a stop, connect_pipes() may have returned 0
    // without a client.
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
    // Reset before the outbox is looked at: a packet queued after the look
    // sets it again and ends the poll.
    boxWake_.reset();
    bool pending;
    {
      std::lock_guard<std::mutex> guard(boxLock_);
      pending = !box_.empty();
    }
    if (pending) {
      if (flush_outbox(outFd) != 0) return;
      std::lock_guard<std::mutex> guard(boxLock_);
      pending = !box_.empty();
    }
    const short outEvents = static_cast<short>(POLLRDHUP | (pending ? POLLOUT : 0));
    // The client's packets wait in its socket while the device is behind;
    // the flag goes up before the look, so a device write after it wakes us.
    tookWake_.reset();
    inputHeld_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool held = worker && worker->to_device_held() >= kToDeviceHold;
    if (!held) inputHeld_.store(false, std::memory_order_relaxed);
    pollfd fds[5] = {{incoming_.get(), static_cast<short>(held ? 0 : POLLIN), 0},
                     {outFd, outEvents, 0},
                     {stopWake_.fd(), POLLIN, 0},
                     {boxWake_.fd(), POLLIN, 0},
                     {tookWake_.fd(), POLLIN, 0}};
    const int polled = ::poll(fds, 5, -1);
    inputHeld_.store(false, std::memory_order_relaxed);
    if (polled < 0) {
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
      std::vector<OutPacket> packet;
      packet.push_back({ipipe::line_packet(s), 0});
      queue_outgoing(std::move(packet));
      break;
    }
    default:
      log(LOG_LEVEL_WARN, "pipe:: command code %i undefined", in.command);
  }
}
