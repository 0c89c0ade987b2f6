#pragma once
// A port served through a pair of pipes instead of a virtual COM port: one
// client at a time writes packets into KOLVANE_INCOMING_<port> and reads
// device data and CTS from KOLVANE_OUTGOING_<port> (Unix SOCK_SEQPACKET
// sockets under run/kolvane/pipe/, mode 0660, group dialout).
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/core/message_thread.h"
#include "dispatcher/core/vc_device.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

class c_ipipe : public virtual vc_device {
 public:
  static constexpr int kThreadStopMs = 5000;
  // Device data waits in an outbox for the client and the pipe thread sends
  // it when the client can take it: the worker's thread never waits for a
  // pipe client, so a client that stops reading holds up no other endpoint
  // and loses only what goes beyond this bound (counted, logged once).
  static constexpr size_t kOutboxBytes = 256 * 1024;
  // CTS and line-setting packets beyond the data bound.
  static constexpr size_t kOutboxControl = 64;
  // Packets handed to the kernel in one call.
  static constexpr size_t kSendBatch = 64;
  // Most client bytes waiting for the device: beyond it the pipe thread
  // reads no more packets, so the client's writes wait, as on a real port.
  static constexpr uint64_t kToDeviceHold = 64 * 1024;

  c_ipipe(const std::string& incomingBase, const std::string& outgoingBase, const std::string& port);
  ~c_ipipe() override;

  int update_cts() override;
  int update_dsr() override;
  int create() override;
  int start() override;
  int resume() override;
  int destroy() override;
  int stop() override;
  int write(const void* data, uint32_t length, uint32_t& written) override;
  void device_took() override;

  // The socket paths (valid after create).
  const std::string& incoming_path() const { return incomingPath_; }
  const std::string& outgoing_path() const { return outgoingPath_; }

 private:
  int pipe_thread(MessageThread<c_ipipe>& thread);
  int create_pipes();
  int connect_pipes();
  void serve_client();
  void handle_packet(const uint8_t* packet, size_t received);
  struct OutPacket {
    std::string bytes;
    uint32_t data = 0;  // device bytes it carries (0: a control packet)
  };
  // Queues packets for the client; returns the device bytes taken (the
  // rest is dropped and counted).
  uint32_t queue_outgoing(std::vector<OutPacket> packets);
  // Sends what the outbox holds until the client's socket is full: 0, -2
  // on an error, -3 when the client went away.
  int flush_outbox(int fd);
  // Empties the outbox; what it held for a client that went away is lost.
  void clear_outbox();
  void close_pipes();
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  MessageThread<c_ipipe> pipeThread_;
  platform::UniqueFd incomingListen_;
  platform::UniqueFd outgoingListen_;
  platform::UniqueFd incoming_;  // changed under outLock_ (the writer reads it), read freely by the pipe thread
  std::mutex outLock_;           // the outgoing descriptor and its sends
  platform::UniqueFd outgoing_;  // guarded by outLock_
  std::atomic<int> connectStop_{0};
  std::atomic<int> readStop_{0};
  std::atomic<int> writeStop_{0};
  platform::Event stopWake_;     // wakes waits when stop() sets the flags
  std::mutex boxLock_;           // the outbox; never held across a system call
  std::deque<OutPacket> box_;
  size_t boxData_ = 0;           // device bytes in box_
  size_t boxControl_ = 0;        // control packets in box_
  bool clientUp_ = false;        // a client takes packets (guarded by boxLock_)
  bool dropping_ = false;        // in a drop episode (guarded by boxLock_)
  uint64_t episodeLost_ = 0;     // device bytes dropped in this episode (guarded by boxLock_)
  platform::Event boxWake_;      // set when the outbox gets packets
  std::atomic<bool> inputHeld_{false};  // the pipe thread waits for the device
  platform::Event tookWake_;     // set by device_took() while inputHeld_
  std::string incomingName_;
  std::string outgoingName_;
  std::string incomingPath_;
  std::string outgoingPath_;
};

// Where a pipe name ("\\.\pipe\NAME") lives: run/kolvane/pipe/NAME.
std::string pipe_socket_path(const std::string& pipeName);
