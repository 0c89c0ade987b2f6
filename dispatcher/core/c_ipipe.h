#pragma once
// A port served through a pair of pipes instead of a virtual COM port: one
// client at a time writes packets into KOLVANE_INCOMING_<port> and reads
// device data and CTS from KOLVANE_OUTGOING_<port> (Unix SOCK_SEQPACKET
// sockets under run/kolvane/pipe/, mode 0660, group dialout).
#include <atomic>
#include <mutex>
#include <string>

#include "dispatcher/core/message_thread.h"
#include "dispatcher/core/vc_device.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

class c_ipipe : public virtual vc_device {
 public:
  static constexpr int kThreadStopMs = 5000;
  // A client that takes no device data for this long is dropped, so a
  // stuck reader cannot hold up the port's other endpoints.
  static constexpr int kWriteTimeoutMs = 4000;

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

  // The socket paths (valid after create).
  const std::string& incoming_path() const { return incomingPath_; }
  const std::string& outgoing_path() const { return outgoingPath_; }

 private:
  int pipe_thread(MessageThread<c_ipipe>& thread);
  int create_pipes();
  int connect_pipes();
  void serve_client();
  void handle_packet(const uint8_t* packet, size_t received);
  // Sends one packet to the client: 0, -2 on an error, -3 when the client
  // went away or the endpoint stops.
  int write_outgoing(const std::string& packet);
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
  std::string incomingName_;
  std::string outgoingName_;
  std::string incomingPath_;
  std::string outgoingPath_;
};

// Where a pipe name ("\\.\pipe\NAME") lives: run/kolvane/pipe/NAME.
std::string pipe_socket_path(const std::string& pipeName);
