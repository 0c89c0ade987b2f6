#pragma once
// The device extension every driver device carries (the control device and
// each port), and the pending-request records of a port. All fields are
// guarded by the driver lock.
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <dravik/vsprequests.h>

#include "driver/comque.h"
#include "driver/iorequest.h"

namespace tuvaro {

// Countdown values (signed milliseconds) with a special meaning.
constexpr int32_t NO_COUNTDOWN = 0x7FFFFFFE;                    // never expires
constexpr int32_t START_COUNTDOWN_AFTER_1ST_BYTE = 0x7FFFFFFF;  // interval starts with the first byte
constexpr int32_t COMPLETE_AT_NEXT_TICK = 0x7FFFFFFD;           // write fully queued

constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;

struct PendingReadRecord {
  RequestPtr irp;                  // the pending read, or null
  uint32_t remaining = 0;          // bytes still missing
  uint32_t requested = 0;          // bytes asked for
  uint32_t position = 0;           // next byte of the caller's buffer
  uint32_t interval = 0;           // read interval timeout (ms)
  uint32_t multiplier = 0;         // read total timeout multiplier (ms)
  uint32_t constant = 0;           // read total timeout constant (ms)
  int32_t interval_countdown = NO_COUNTDOWN;
  int32_t total_countdown = NO_COUNTDOWN;
};

struct PendingWriteRecord {
  RequestPtr irp;                  // the pending write, or null
  uint32_t position = 0;           // next unqueued byte of the caller's buffer
  uint32_t requested = 0;          // bytes to write
  uint32_t remaining = 0;          // bytes not yet queued
  uint32_t multiplier = 0;         // write total timeout multiplier (ms)
  uint32_t constant = 0;           // write total timeout constant (ms)
  int32_t countdown = NO_COUNTDOWN;
};

// A wait whose 4-byte result goes to the start of the request's buffer.
struct PendingWaitRecord {
  RequestPtr irp;
};

// A finished application read that is handed back after the read file timing.
struct DelayedCompletion {
  RequestPtr irp;
  int32_t remaining_ms = 0;
};

struct Device {
  // identity
  uint32_t signature = dravik::kVspDeviceType;  // 1234
  bool bControlPort = false;  // the control device
  bool deleted = false;       // removed from the driver; requests are refused

  // queues
  ComQue TxQ;  // written by the application, read by the back door
  ComQue RxQ;  // written by the back door, read by the application

  // line state and pending requests
  uint32_t BaudRate = 0;
  PendingWriteRecord PendingWrite;          // application write
  PendingReadRecord PendingRead;            // application read
  PendingWaitRecord PendingEvent;           // application wait-on-mask
  PendingWriteRecord PendingBackDoorWrite;  // IOCTL_BACK_DOOR_WRITE
  PendingReadRecord PendingBackDoorRead;    // IOCTL_BACK_DOOR_READ
  PendingWaitRecord PendingWaitChanges;     // IOCTL_BACK_DOOR_WAIT_CHANGES
  uint32_t ChangeMask = 0;                  // accumulated VSP_EVENT_* bits
  // The bits that end the pending change wait (the waiter's request word;
  // all for a word of 0). Others are kept in ChangeMask for a later wait.
  uint32_t ChangeInterest = ~0u;
  // A back-door write found RxQ full: its next drain is reported whatever
  // the interest, since the writer waits for it.
  bool RxRoomWanted = false;
  uint32_t WaitMask = 0;                    // SERIAL_EV_* bits the application waits for
  uint32_t PendingEvents = 0;               // SERIAL_EV_* bits seen since the mask was set
  std::vector<DelayedCompletion> delayed;   // reads waiting out the read file timing

  // timeout thread
  std::thread timeout_thread;
  bool bCloseTimeoutThread = false;
  bool ticking = false;               // the thread is counting down (not idle)
  std::condition_variable timer_cv;   // wakes the thread (uses the driver lock)
  uint64_t ticks = 0;                 // ticks run so far (diagnosis)

  // modem lines, 0 or 1; set by the back door...
  uint8_t DCD = 0, CTS = 0, DSR = 0, RI = 0, BreakReceived = 0;
  // ...and by the application
  uint8_t RTS = 0, DTR = 0, BreakOn = 0;

  // settings
  SERIAL_CHARS SpecialChars{};
  SERIAL_LINE_CONTROL LineControl{};
  SERIAL_HANDFLOW HandFlow{};
  SERIALPERF_STATS PerfStats{};
  uint32_t ModemControl = 0;          // modem-control register image
  uint8_t ImmediateChar = 0;
  bool ImmediateCharPending = false;
  VSP_RW_FILE_TIMING ReadFileTiming{0, 1};
  VSP_RW_FILE_TIMING WriteFileTiming{0, 1};

  // names
  std::string name;  // port name (or the control device's name)

  // bookkeeping
  uint32_t OpenCount = 0;
};

}  // namespace tuvaro
