/*
 * Settles an ETX held by an earlier call, then drains rawInput into framedOutput and returns what
 * the caller does with its pause timer.
 */
#include "dispatcher/devices/ser_framing.h"

namespace devices {

Framer::TimerAction Framer::Frame(std::string& rawInput, std::string& framedOutput) {
  TimerAction action = TimerAction::Keep;
  if (etxHeld_ && !etxExpired_ && !rawInput.empty()) {
    // The ETX held back was followed by more data: it did not end the frame.
    action = TimerAction::Cancel;
    // After 02 41 03 a following 42 lands here: the output becomes 02 41 10 03 42 and the frame
    // stays open.
    framedOutput += static_cast<char>(kDle);
    framedOutput += static_cast<char>(kEtx);
    etxHeld_ = false;
  } else if (etxExpired_) {
    framedOutput += static_cast<char>(kEtx);
    etxHeld_ = false;
    etxExpired_ = false;
    inFrame_ = false;
  }

  size_t i = 0;
  for (; i < rawInput.size(); ++i) {
    const auto b = static_cast<uint8_t>(rawInput[i]);
    if (b >= 0x20) {
      framedOutput += static_cast<char>(b);
    } else if (b == kEtx && i + 1 == rawInput.size()) {
      // Cleared here because this return skips the clear below; Arm also replaces a Cancel set
      // above.
      rawInput.clear();
      etxHeld_ = true;
      etxExpired_ = false;
      return TimerAction::Arm;
    } else if (b == kStx && !inFrame_) {
      framedOutput += static_cast<char>(b);
      inFrame_ = true;
    } else {
      framedOutput += static_cast<char>(kDle);
      framedOutput += static_cast<char>(b);
    }
  }
  rawInput.clear();
  return action;
}

}  // namespace devices
