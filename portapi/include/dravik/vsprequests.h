#pragma once
// The contract between the virtual-port API library and the driver: the driver
// control requests, their structures, the modem-line bit sets and the change
// mask. Request codes are device control codes with device type 0x4D2,
// buffered transfer and write access:
//   code = 0x04D2A000 + 4 * (function - 0x800).
// "exactly" below means any other length fails with STATUS_INVALID_PARAMETER;
// "at least" means a shorter buffer fails (buffer too small or invalid
// parameter, as noted).
#include <cstdint>

#include <dravik/serialdefs.h>

namespace dravik {

constexpr uint32_t kVspDeviceType = 0x4D2;  // also the device extension's signature (1234)
constexpr uint32_t vsp_ioctl(uint32_t function) { return 0x04D2A000u + 4u * (function - 0x800u); }
constexpr uint32_t ioctl_function(uint32_t code) { return (code >> 2) & 0xFFFu; }

constexpr uint32_t kDriverVersion = 400;       // first word of IOCTL_CONTROL_GET_VERSION
constexpr unsigned kMaxPortNameLength = 49;    // port-name requests, characters before the NUL
constexpr uint32_t kProvSpecTag = 0x4B4C5601;  // "ProvSpec" of a port of this framework
constexpr const char* kControlDeviceName = "KOLVANE-VSP-CONTROL";

}  // namespace dravik

// Control device: none in (length 0); at least 8 out: {400, 0}; short → buffer too small.
#define IOCTL_CONTROL_GET_VERSION         0x04D2A004u
// Back door: none in; N >= 1 out. Takes up to N bytes from TxQ; may pend.
#define IOCTL_BACK_DOOR_READ              0x04D2A008u
// Back door: N bytes in (N may be 0). Puts them into RxQ; may pend when full.
#define IOCTL_BACK_DOOR_WRITE             0x04D2A00Cu
// Back door: at least 20 in (VSP_TIMEOUTS); short → buffer too small.
#define IOCTL_BACK_DOOR_SET_TIMEOUTS      0x04D2A010u
// Back door: exactly 4 in (modem status lines), exactly 0 out.
#define IOCTL_BACK_SET_MODEM_STATUS       0x04D2A020u
// Back door: exactly 0 in, exactly 4 out (modem control lines).
#define IOCTL_BACK_GET_MODEM_CONTROL      0x04D2A024u
// Back door: exactly 4 in (request word), exactly 4 out (change mask).
#define IOCTL_BACK_DOOR_WAIT_CHANGES      0x04D2A028u
// Back door: exactly 0 in, at least 16 out (VSP_BUFFER_STATUS); short → buffer too small.
#define IOCTL_BACK_DOOR_GET_BUFFER_STATUS 0x04D2A034u
// Back door: any in, at least 28 out (DCB); short → invalid parameter.
#define IOCTL_BACK_DOOR_GET_DCB           0x04D2A038u
// Port-name requests (control device). The input carries the NUL-terminated
// ANSI port name itself (at most 49 characters before the NUL); a name without
// NUL inside the input, or a longer one, fails with invalid parameter.
#define IOCTL_CONTROL_GET_OPEN_COUNT      0x04D2A03Cu  // exactly 4 out: open count, 0 when no such port
#define IOCTL_BACK_DOOR_ADD_PORT          0x04D2A040u  // any out: creates the port
#define IOCTL_BACK_DOOR_DELETE_PORT       0x04D2A044u  // any out: deletes it unless open
#define IOCTL_CONTROL_IS_VIRTUAL_PORT     0x04D2A048u  // exactly 4 out: 1 or 0
// Back door: exactly 0 in, exactly 8 out (VSP_RW_FILE_TIMING).
#define IOCTL_GET_READ_FILE_TIMING        0x04D2A050u
// Back door: exactly 8 in (VSP_RW_FILE_TIMING), any out. Application-read delay.
#define IOCTL_SET_READ_FILE_TIMING        0x04D2A054u
// Back door: exactly 0 in, exactly 8 out.
#define IOCTL_GET_WRITE_FILE_TIMING       0x04D2A058u
// Back door: exactly 8 in, any out. Stored and only reported back.
#define IOCTL_SET_WRITE_FILE_TIMING       0x04D2A05Cu
// Back door: exactly 0 in, 0 out, with one descriptor passed beside the
// request (SCM_RIGHTS): a connected AF_UNIX SOCK_STREAM socket. The bytes
// written into its other end go into RxQ in order, as back-door writes that
// never pend: the daemon reads only as much as RxQ has room for, so a full
// RxQ leaves the rest in the socket and holds its writer, and no reply is
// needed per block. One channel per port; a new one replaces the old. It
// ends when its writer closes it or the handle that set it up is closed.
// A daemon that does not know the request fails it (the descriptor is then
// dropped), and the writes go by request as before.
#define IOCTL_BACK_DOOR_DATA_CHANNEL      0x04D2A060u

static_assert(IOCTL_CONTROL_GET_VERSION == dravik::vsp_ioctl(0x801));
static_assert(IOCTL_BACK_DOOR_DATA_CHANNEL == dravik::vsp_ioctl(0x818));
static_assert(IOCTL_SET_WRITE_FILE_TIMING == dravik::vsp_ioctl(0x817));

// Modem control lines: what the application drives (IOCTL_BACK_GET_MODEM_CONTROL).
#define VSP_MCL_DTR   0x01u
#define VSP_MCL_RTS   0x02u
#define VSP_MCL_BREAK 0x04u  // break condition set by the application

// Modem status lines: what the dispatcher presents (IOCTL_BACK_SET_MODEM_STATUS).
#ifndef MS_CTS_ON
#define MS_CTS_ON        0x0010u
#define MS_DSR_ON        0x0020u
#define MS_RING_ON       0x0040u
#define MS_RLSD_ON       0x0080u
#endif
#define VSP_MSL_BREAK_RX 0x10000000u  // break received

// Change mask (IOCTL_BACK_DOOR_WAIT_CHANGES). As the request word: the bits
// that end the wait (0: any change), others are kept for a later wait; a
// drain after a back-door write found the receive queue full is always
// reported. A word with VSP_EVENT_CANCEL cancels the pending wait.
#define VSP_EVENT_MCL          0x00000001u  // DTR, RTS or break changed
#define VSP_EVENT_PURGE_RX     0x00000002u  // the application purged its receive side
#define VSP_EVENT_PURGE_TX     0x00000004u  // the application purged its transmit side
#define VSP_EVENT_DCB_CHANGE   0x00000008u  // baud, line control, chars or flow control changed
#define VSP_EVENT_RX_EMPTY     0x00000010u  // the application drained the receive queue
#define VSP_EVENT_TX_FIRST     0x00000020u  // data entered an empty transmit queue
#define VSP_EVENT_TX_DATA      0x00000040u  // the application wrote data
#define VSP_EVENT_OPEN_CLOSE   0x00000080u  // the open count changed
#define VSP_EVENT_CANCEL       0x80000000u  // the wait was cancelled; as a request word: cancel

#pragma pack(push, 1)

struct VSP_BUFFER_STATUS {
  uint32_t TxQueueSize;  // bytes the application writes, read by the back door
  uint32_t RxQueueSize;  // bytes the back door writes, read by the application
  uint32_t TxQueueUsed;
  uint32_t RxQueueUsed;
};

// Back-door timeouts, in milliseconds, with the meaning of COMMTIMEOUTS.
struct VSP_TIMEOUTS {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};

// Read and write file timing, in milliseconds.
struct VSP_RW_FILE_TIMING {
  uint32_t ByteToByte;
  uint32_t Constant;
};

#pragma pack(pop)

static_assert(sizeof(VSP_BUFFER_STATUS) == 16);
static_assert(sizeof(VSP_TIMEOUTS) == 20);
static_assert(sizeof(VSP_RW_FILE_TIMING) == 8);
