// DMI, the framed text protocol spoken with the boarding-gate unit.
//
// Frame: STX "01" total(2 hex) number(2 hex) payload(0..512) ETX.
// Message text: name ":" sender ":" sequence ":" key=base64(value);...
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Sovlar::Engine {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr size_t kMaxPayload = 512;
inline constexpr size_t kMaxFrames = 255;  // the two-digit frame fields

using DmiParameters = std::map<std::string, std::string>;

class IDMIProtocolHandler {
 public:
  virtual ~IDMIProtocolHandler() = default;
  virtual bool OnDmiMessage(const std::string& sender, int sequence, const std::string& name,
                            const DmiParameters& parameters) = 0;
};

class DMIProtocolHandler {
 public:
  DMIProtocolHandler() = default;
  virtual ~DMIProtocolHandler() = default;
  DMIProtocolHandler(const DMIProtocolHandler&) = delete;
  DMIProtocolHandler& operator=(const DMIProtocolHandler&) = delete;

  virtual void Reset();
  // Receive path: frames are cut out of the bytes received so far.
  virtual void Feed(std::string_view bytes);
  virtual bool HandleFrame(std::string_view content);
  virtual bool Dispatch(const std::string& sender, int sequence, const std::string& name,
                        const DmiParameters& parameters);
  virtual bool HandleMessage(std::string_view text);

  // Builds the frames of one message; empty when the text would need more
  // than 255 frames.
  std::vector<std::string> BuildMessage(const std::string& name, const DmiParameters& parameters);
  std::vector<std::string> BuildBoardingPassEvent(std::string_view data);
  std::vector<std::string> BuildConfigRequest();

  void set_sender(std::string sender) {
    std::lock_guard<std::mutex> g(sequence_lock_);
    sender_ = std::move(sender);
  }
  void set_listener(IDMIProtocolHandler* listener) { listener_ = listener; }
  size_t buffered() const { return receive_buffer_.size(); }

 private:
  std::mutex sequence_lock_;  // two threads build messages: guards sequence_ and sender_
  int sequence_ = 0;
  std::string receive_buffer_;
  std::string message_;
  std::string sender_;
  IDMIProtocolHandler* listener_ = nullptr;
};

}  // namespace Sovlar::Engine
