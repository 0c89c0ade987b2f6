#pragma once
// The thread messages exchanged by the dispatcher's message threads. The
// lparam of a data message points to a heap package that belongs to the
// receiving thread once the post has succeeded.
#include <cstdint>

#include "platform/message_queue.h"

using ThreadMessage = platform::ThreadMessage;

// Ends the receiving thread's message loop (sent by MessageThread::stop).
inline constexpr uint32_t WM_QUIT = 0x12;
// First number free for the application's own messages.
inline constexpr uint32_t WM_USER = 0x400;
// A package of data for the virtual side of a port (to HidDataThread).
inline constexpr uint32_t WM_HID_DATA_MSG = 0x8BA;
// A package of data for the physical device (to VSerialDataThread).
inline constexpr uint32_t WM_VSERIAL_DATA_MSG = 0x91E;
// Apply the modem-control lines to the device again; no parameter.
inline constexpr uint32_t WM_VSERIAL_RTS_TOGGLE = 0x91F;
// Handled exactly like WM_VSERIAL_RTS_TOGGLE.
inline constexpr uint32_t WM_VSERIAL_DTR_TOGGLE = 0x920;
// One event of the virtual serial port driver (to an endpoint's processing thread).
inline constexpr uint32_t WM_VSP_EVENT = 0x978;
