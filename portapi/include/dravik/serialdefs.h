/*
 * Holds constants and layouts only; nothing here runs except checks at compile time. The control
 * codes say what is asked, the structures describe the data that goes with them, and the bit sets
 * give values for their fields. SERIAL_LINE_CONTROL, SERIAL_CHARS and SERIAL_HANDFLOW carry in
 * pieces much of what the DCB holds in one block, in a different layout.
 */
#pragma once
// The serial device interface a virtual port answers: the IOCTL_SERIAL_*
// control codes, the SERIAL_* structures and bit sets, and the 28-byte DCB that
// the back door reports. All structures are packed exactly as on the wire
// (little-endian, 32-bit unsigned fields unless noted); their sizes are checked
// below because both the driver and its clients depend on them.
#include <cstdint>

namespace dravik {

// CTL_CODE(FILE_DEVICE_SERIAL_PORT = 0x1B, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t serial_ioctl(uint32_t function) { return (0x1Bu << 16) | (function << 2); }

}  // namespace dravik

// The function number sits from bit 2 up, so neighbouring codes differ by 4: function 1 gives
// 0x001B0000 | 4.
#define IOCTL_SERIAL_SET_BAUD_RATE      0x001B0004u
#define IOCTL_SERIAL_SET_QUEUE_SIZE     0x001B0008u
#define IOCTL_SERIAL_SET_LINE_CONTROL   0x001B000Cu
#define IOCTL_SERIAL_SET_BREAK_ON       0x001B0010u
#define IOCTL_SERIAL_SET_BREAK_OFF      0x001B0014u
#define IOCTL_SERIAL_IMMEDIATE_CHAR     0x001B0018u
#define IOCTL_SERIAL_SET_TIMEOUTS       0x001B001Cu
#define IOCTL_SERIAL_GET_TIMEOUTS       0x001B0020u
#define IOCTL_SERIAL_SET_DTR            0x001B0024u
#define IOCTL_SERIAL_CLR_DTR            0x001B0028u
#define IOCTL_SERIAL_RESET_DEVICE       0x001B002Cu
#define IOCTL_SERIAL_SET_RTS            0x001B0030u
#define IOCTL_SERIAL_CLR_RTS            0x001B0034u
#define IOCTL_SERIAL_SET_XOFF           0x001B0038u
#define IOCTL_SERIAL_SET_XON            0x001B003Cu
#define IOCTL_SERIAL_GET_WAIT_MASK      0x001B0040u
#define IOCTL_SERIAL_SET_WAIT_MASK      0x001B0044u
#define IOCTL_SERIAL_WAIT_ON_MASK       0x001B0048u
#define IOCTL_SERIAL_PURGE              0x001B004Cu
#define IOCTL_SERIAL_GET_BAUD_RATE      0x001B0050u
#define IOCTL_SERIAL_GET_LINE_CONTROL   0x001B0054u
#define IOCTL_SERIAL_GET_CHARS          0x001B0058u
#define IOCTL_SERIAL_SET_CHARS          0x001B005Cu
#define IOCTL_SERIAL_GET_HANDFLOW       0x001B0060u
#define IOCTL_SERIAL_SET_HANDFLOW       0x001B0064u
#define IOCTL_SERIAL_GET_MODEMSTATUS    0x001B0068u
#define IOCTL_SERIAL_GET_COMMSTATUS     0x001B006Cu
#define IOCTL_SERIAL_XOFF_COUNTER       0x001B0070u
#define IOCTL_SERIAL_GET_PROPERTIES     0x001B0074u
#define IOCTL_SERIAL_GET_DTRRTS         0x001B0078u
#define IOCTL_SERIAL_LSRMST_INSERT      0x001B007Cu
#define IOCTL_SERIAL_CONFIG_SIZE        0x001B0080u
#define IOCTL_SERIAL_GET_COMMCONFIG     0x001B0084u
#define IOCTL_SERIAL_SET_COMMCONFIG     0x001B0088u
#define IOCTL_SERIAL_GET_STATS          0x001B008Cu
#define IOCTL_SERIAL_CLEAR_STATS        0x001B0090u
#define IOCTL_SERIAL_GET_MODEM_CONTROL  0x001B0094u
#define IOCTL_SERIAL_SET_MODEM_CONTROL  0x001B0098u
#define IOCTL_SERIAL_SET_FIFO_CONTROL   0x001B009Cu

// 39 << 2 is 0x9C, which ties the last literal of the list to the formula.
static_assert(IOCTL_SERIAL_SET_FIFO_CONTROL == dravik::serial_ioctl(39));

// Wait-on-mask events.
#define SERIAL_EV_RXCHAR   0x0001u
#define SERIAL_EV_RXFLAG   0x0002u
#define SERIAL_EV_TXEMPTY  0x0004u
#define SERIAL_EV_CTS      0x0008u
#define SERIAL_EV_DSR      0x0010u
#define SERIAL_EV_RLSD     0x0020u
#define SERIAL_EV_BREAK    0x0040u
#define SERIAL_EV_ERR      0x0080u
#define SERIAL_EV_RING     0x0100u
#define SERIAL_EV_PERR     0x0200u
#define SERIAL_EV_RX80FULL 0x0400u
#define SERIAL_EV_EVENT1   0x0800u
#define SERIAL_EV_EVENT2   0x1000u

// Purge flags.
#define SERIAL_PURGE_TXABORT 0x01u
#define SERIAL_PURGE_RXABORT 0x02u
// The abort bits end pending requests, the clear bits empty the queues; both receive bits together
// are 0x0A.
#define SERIAL_PURGE_TXCLEAR 0x04u
#define SERIAL_PURGE_RXCLEAR 0x08u

// Modem status (IOCTL_SERIAL_GET_MODEMSTATUS) and DTR/RTS state.
#define SERIAL_CTS_STATE  0x10u
#define SERIAL_DSR_STATE  0x20u
#define SERIAL_RI_STATE   0x40u
#define SERIAL_DCD_STATE  0x80u
// DTR and RTS use bits the four status lines leave free, and have the values of VSP_MCL_DTR and
// VSP_MCL_RTS.
#define SERIAL_DTR_STATE  0x01u
#define SERIAL_RTS_STATE  0x02u

// SERIAL_HANDFLOW.ControlHandShake.
#define SERIAL_DTR_MASK         0x03u
// DTR control is a two-bit value under SERIAL_DTR_MASK, so mask first and then compare.
#define SERIAL_DTR_CONTROL      0x01u
#define SERIAL_DTR_HANDSHAKE    0x02u
#define SERIAL_CTS_HANDSHAKE    0x08u
#define SERIAL_DSR_HANDSHAKE    0x10u
#define SERIAL_DCD_HANDSHAKE    0x20u
#define SERIAL_DSR_SENSITIVITY  0x40u
#define SERIAL_ERROR_ABORT      0x80000000u
// The complement of the bits defined above: together they make 0x8000007B, and any other bit makes
// the field invalid.
#define SERIAL_CONTROL_INVALID  0x7FFFFF84u
// SERIAL_HANDFLOW.FlowReplace.
#define SERIAL_AUTO_TRANSMIT    0x01u
#define SERIAL_AUTO_RECEIVE     0x02u
#define SERIAL_ERROR_CHAR       0x04u
#define SERIAL_NULL_STRIPPING   0x08u
#define SERIAL_BREAK_CHAR       0x10u
// RTS control is a two-bit value in bits 6 and 7; shifted right by 6 it runs from 0 to 3, the
// range of fRtsControl in the DCB.
#define SERIAL_RTS_MASK         0xC0u
#define SERIAL_XOFF_CONTINUE    0x80000000u
// Complement of 0x800000DF, the bits defined for FlowReplace.
#define SERIAL_FLOW_INVALID     0x7FFFFF20u

// SERIAL_STATUS.HoldReasons.
#define SERIAL_TX_WAITING_FOR_DCD 0x04u

// Query/set information classes the ports answer.
#define FILE_ALLOCATION_INFORMATION_CLASS  19u
#define FILE_END_OF_FILE_INFORMATION_CLASS 20u
#define FILE_STANDARD_INFORMATION_CLASS     5u
#define FILE_POSITION_INFORMATION_CLASS    14u

#pragma pack(push, 1)

struct SERIAL_BAUD_RATE {
  uint32_t BaudRate;
};

// 8 data bits, no parity and one stop bit are {0, 0, 8}. The DCB holds the same three in reverse
// order, so copy them by name.
struct SERIAL_LINE_CONTROL {
  uint8_t StopBits;    // 0 = 1, 1 = 1.5, 2 = 2
  uint8_t Parity;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t WordLength;  // 5 to 8
};

struct SERIAL_TIMEOUTS {
  uint32_t ReadIntervalTimeout;
  // A total timeout is multiplier times requested bytes plus constant, in milliseconds: 10 bytes
  // with 2 and 50 allow 70 ms.
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};

// The DCB orders these differently and has no break character, so the two cannot be copied as a
// block.
struct SERIAL_CHARS {
  uint8_t EofChar;
  uint8_t ErrorChar;
  uint8_t BreakChar;
  uint8_t EventChar;
  uint8_t XonChar;
  uint8_t XoffChar;
};

struct SERIAL_HANDFLOW {
  uint32_t ControlHandShake;
  uint32_t FlowReplace;
  // Signed and 32 bits wide here, but XonLim and XoffLim in the DCB have 16 bits: a limit above
  // 65535 does not fit there.
  int32_t XonLimit;
  int32_t XoffLimit;
};

struct SERIAL_QUEUE_SIZE {
  uint32_t InSize;
  uint32_t OutSize;
};

struct SERIAL_STATUS {
  uint32_t Errors;
  uint32_t HoldReasons;
  uint32_t AmountInInQueue;
  uint32_t AmountInOutQueue;
  uint8_t EofReceived;
  uint8_t WaitForImmediate;
  uint8_t Reserved[2];  // natural padding of the system structure
};

struct SERIAL_XOFF_COUNTER {
  uint32_t Timeout;
  int32_t Counter;
  uint8_t XoffChar;
  // Spelled out because packing adds no padding: 4 + 4 + 1 + 3 = 12 bytes.
  uint8_t Reserved[3];
};

struct SERIALPERF_STATS {
  uint32_t ReceivedCount;
  uint32_t TransmittedCount;
  uint32_t FrameErrorCount;
  uint32_t SerialOverrunErrorCount;
  uint32_t BufferOverrunErrorCount;
  uint32_t ParityErrorCount;
};

struct SERIAL_COMMPROP {
  uint16_t PacketLength;
  uint16_t PacketVersion;
  uint32_t ServiceMask;
  uint32_t Reserved1;
  uint32_t MaxTxQueue;
  uint32_t MaxRxQueue;
  uint32_t MaxBaud;
  uint32_t ProvSubType;
  uint32_t ProvCapabilities;
  uint32_t SettableParams;
  uint32_t SettableBaud;
  uint16_t SettableData;
  uint16_t SettableStopParity;
  uint32_t CurrentTxQueue;
  uint32_t CurrentRxQueue;
  uint32_t ProvSpec1;
  uint32_t ProvSpec2;
  uint16_t ProvChar[1];
  // Without this field the packed size would be 62 instead of 64.
  uint16_t Reserved2;  // natural padding of the system structure
};

// The line settings as the system's DCB. The flag bits are allocated from the
// least significant bit upwards, as the x86 ABIs do for 32-bit bit-fields.
struct DCB {
  uint32_t DCBlength;
  uint32_t BaudRate;
  uint32_t fBinary : 1;
  uint32_t fParity : 1;
  uint32_t fOutxCtsFlow : 1;
  uint32_t fOutxDsrFlow : 1;
  // Bits 4 and 5 of the flag word; fRtsControl below takes bits 12 and 13.
  uint32_t fDtrControl : 2;
  uint32_t fDsrSensitivity : 1;
  uint32_t fTXContinueOnXoff : 1;
  uint32_t fOutX : 1;
  uint32_t fInX : 1;
  uint32_t fErrorChar : 1;
  uint32_t fNull : 1;
  uint32_t fRtsControl : 2;
  uint32_t fAbortOnError : 1;
  // Fills the flag word: 15 bits are used above, and 15 + 17 = 32, so wReserved starts at offset
  // 12.
  uint32_t fDummy2 : 17;
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;
  uint8_t StopBits;
  // Plain char may be signed, so a byte such as 0xFF can compare as -1; SERIAL_CHARS uses uint8_t.
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};

#pragma pack(pop)

// These catch a field added or resized, but not two fields of equal size swapped.
static_assert(sizeof(SERIAL_BAUD_RATE) == 4);
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);
static_assert(sizeof(SERIALPERF_STATS) == 24);
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(DCB) == 28);
