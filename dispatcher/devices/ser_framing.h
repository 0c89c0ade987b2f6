#pragma once
// Framing of what a COM port receives: STX opens a frame, every other control
// character inside leaves as DLE plus the character, and an ETX that is the
// last byte received is held back until the line has been quiet for the
// end-of-frame pause; only then does it leave bare and end the frame. Pure
// state machine: the caller owns the pause timer and the byte queues.
#include <cstdint>
#include <string>

namespace devices {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kDle = 0x10;
inline constexpr uint32_t kFramePauseMs = 300;

class Framer {
 public:
  // What the caller does with its pause timer after Frame().
  enum class TimerAction { Keep, Arm, Cancel };

  // Moves all bytes of `rawInput` to `framedOutput`, except a final ETX,
  // which is held back: then Arm tells the caller to start the pause.
  TimerAction Frame(std::string& rawInput, std::string& framedOutput);
  // The pause after a held ETX ran out; ignored when no ETX is held (a pause
  // that fired just as more data came in). The caller serialises Expire and
  // Frame, so the held ETX is settled exactly once: by more data or by this.
  void Expire() {
    if (etxHeld_) etxExpired_ = true;
  }
  // Framing state cleared (as a copied port starts).
  void Reset() { etxHeld_ = etxExpired_ = inFrame_ = false; }
  bool InFrame() const { return inFrame_; }
  bool EtxHeld() const { return etxHeld_; }

 private:
  bool etxHeld_ = false;     // an ETX was held back and is not yet settled
  bool etxExpired_ = false;  // the pause after it ran out: it ends the frame
  bool inFrame_ = false;     // an opening STX has been passed on
};

}  // namespace devices
