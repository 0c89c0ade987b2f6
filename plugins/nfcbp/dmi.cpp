/*
 * Receives and builds framed text messages. Feed collects bytes and cuts out frames, HandleFrame
 * joins their payloads in message_, HandleMessage splits the finished text and decodes the
 * parameters, and Dispatch passes them to the listener. BuildMessage goes the other way and
 * returns the frames to its caller. receive_buffer_ and message_ have no lock, so Feed and Reset
 * must not run at the same time; sequence_ has its own, so messages may be built while others are
 * received.
 */
#include "plugins/nfcbp/dmi.h"

#include <cstdio>

#include "plugins/framework/plugin_framework.h"
#include "plugins/nfcbp/base64.h"

namespace Sovlar::Engine {

namespace {

// STX + version, total, number + the largest payload; a pending frame that
// grows beyond this without its ETX can never be valid.
constexpr size_t kMaxFrameContent = 6 + kMaxPayload;
constexpr size_t kMaxMessage = kMaxFrames * kMaxPayload;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leading hexadecimal digits of a two-character field; 0 when there are none.
unsigned HexField(std::string_view f) {
  unsigned v = 0;
  for (char c : f) {
    int d = HexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

int LeadingDecimal(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Stops v at ten digits, so the long long cannot overflow; 3000000000 still fits and is then
    // returned as 2147483647.
    if (v < 1000000000) v = v * 10 + (c - '0');
  }
  return static_cast<int>(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
}

}  // namespace

void DMIProtocolHandler::Reset() {
  {
    std::lock_guard<std::mutex> g(sequence_lock_);
    sequence_ = 0;
  }
  receive_buffer_.clear();
  message_.clear();
}

void DMIProtocolHandler::Feed(std::string_view bytes) {
  receive_buffer_.append(bytes);
  for (;;) {
    size_t stx = receive_buffer_.find(kStx);
    if (stx == std::string::npos) {
      receive_buffer_.clear();
      return;
    }
    receive_buffer_.erase(0, stx);
    // An STX before the ETX abandons the unclosed frame and starts a new one.
    size_t end = receive_buffer_.find_first_of(std::string_view("\x02\x03", 2), 1);
    if (end == std::string::npos) {
      // The extra 1 is the STX at the front. After the clear, the rest of this frame is skipped
      // until the next STX.
      if (receive_buffer_.size() > 1 + kMaxFrameContent) receive_buffer_.clear();
      return;
    }
    if (receive_buffer_[end] == kStx) {
      receive_buffer_.erase(0, end);
      continue;
    }
    // With the STX at 0 and the ETX at 8, this takes the 7 characters between them.
    std::string content = receive_buffer_.substr(1, end - 1);
    receive_buffer_.erase(0, end + 1);
    if (content.size() <= kMaxFrameContent) HandleFrame(content);
  }
}

bool DMIProtocolHandler::HandleFrame(std::string_view content) {
  if (content.size() < 6 || content.substr(0, 2) != "01") return false;
  unsigned total = HexField(content.substr(2, 2));
  unsigned number = HexField(content.substr(4, 2));
  std::string_view payload = content.substr(6);
  // Frame 1 replaces whatever an unfinished message left behind. Coming from Feed, its payload is
  // at most kMaxPayload long and needs no check here.
  if (number == 1) {
    message_.assign(payload);
  } else if (message_.size() + payload.size() <= kMaxMessage) {
    message_.append(payload);
  } else {
    message_.clear();
    return false;
  }
  if (number == total) {
    // The message is complete: it must not prefix the next one.
    std::string text;
    text.swap(message_);
    HandleMessage(text);
  }
  return true;
}

bool DMIProtocolHandler::Dispatch(const std::string& sender, int sequence, const std::string& name,
                                  const DmiParameters& parameters) {
  if (!listener_) return true;
  return listener_->OnDmiMessage(sender, sequence, name, parameters);
}

bool DMIProtocolHandler::HandleMessage(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    size_t colon = text.find(':', pos);
    if (colon == std::string_view::npos) {
      fields.push_back(text.substr(pos));
      break;
    }
    fields.push_back(text.substr(pos, colon - pos));
    pos = colon + 1;
  }
  // Name, sender, sequence and parameters; an empty parameter part still counts as a field, so
  // "N:S:1:" is accepted.
  if (fields.size() != 4) return false;
  // Split as the plug-in arguments are: the value ends at the next "=", so
  // Base64 padding is cut off here and the decoder does without it.
  CPluginConfig split;
  split.parse(std::string(fields[3]));
  DmiParameters parameters;
  // "DATA=TWE=" arrives here as DATA with "TWE", which decodes to "Ma".
  for (const auto& [key, value] : split.values) parameters[key] = Base64Decode(value);
  return Dispatch(std::string(fields[1]), LeadingDecimal(fields[2]), std::string(fields[0]), parameters);
}

std::vector<std::string> DMIProtocolHandler::BuildMessage(const std::string& name,
                                                          const DmiParameters& parameters) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(sequence_lock_);
    // The lock covers the increment and its use, so concurrent callers get different numbers; the
    // first one after Reset is 1.
    text = name + ":" + sender_ + ":" + std::to_string(++sequence_) + ":";
  }
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) text += ';';
    first = false;
    text += key;
    text += '=';
    // Encoding keeps bytes such as ':', ';', STX or ETX in a value from being taken for
    // separators.
    text += Base64Encode(value);
  }
  // Rounds up: kMaxPayload + 1 characters need 2 frames.
  size_t total = (text.size() + kMaxPayload - 1) / kMaxPayload;
  if (total == 0) total = 1;
  std::vector<std::string> frames;
  // An empty list means the message is too long; its sequence number is used up all the same.
  if (total > kMaxFrames) return frames;
  char head[8];
  for (size_t n = 1; n <= total; ++n) {
    std::snprintf(head, sizeof head, "01%02X%02X", static_cast<unsigned>(total), static_cast<unsigned>(n));
    std::string frame(1, kStx);
    frame += head;
    // append stops at the end of text, so the last frame may be shorter.
    frame.append(text, (n - 1) * kMaxPayload, kMaxPayload);
    frame += kEtx;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<std::string> DMIProtocolHandler::BuildBoardingPassEvent(std::string_view data) {
  return BuildMessage("EVT_NFC_BP", {{"DATA", std::string(data)}});
}

std::vector<std::string> DMIProtocolHandler::BuildConfigRequest() { return BuildMessage("REQ_NFC_BP_CONFIG", {}); }

}  // namespace Sovlar::Engine
