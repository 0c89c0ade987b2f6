#pragma once
// NTSTATUS values of the driver's I/O layer and their translation into the
// system error codes that callers of the virtual-port API see.
#include <cstdint>

using NTSTATUS = int32_t;

#define NT_STATUS(x) static_cast<NTSTATUS>(x)

#define STATUS_SUCCESS                NT_STATUS(0x00000000u)
#define STATUS_PENDING                NT_STATUS(0x00000103u)
#define STATUS_BUFFER_OVERFLOW        NT_STATUS(0x80000005u)
#define STATUS_UNSUCCESSFUL           NT_STATUS(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED        NT_STATUS(0xC0000002u)
#define STATUS_INVALID_HANDLE         NT_STATUS(0xC0000008u)
#define STATUS_INVALID_PARAMETER      NT_STATUS(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE         NT_STATUS(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST NT_STATUS(0xC0000010u)
#define STATUS_NO_MEMORY              NT_STATUS(0xC0000017u)
#define STATUS_ACCESS_DENIED          NT_STATUS(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL       NT_STATUS(0xC0000023u)
#define STATUS_OBJECT_NAME_INVALID    NT_STATUS(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND  NT_STATUS(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION  NT_STATUS(0xC0000035u)
#define STATUS_INSUFFICIENT_RESOURCES NT_STATUS(0xC000009Au)
#define STATUS_DEVICE_NOT_CONNECTED   NT_STATUS(0xC000009Du)
#define STATUS_IO_TIMEOUT             NT_STATUS(0xC00000B5u)
#define STATUS_NOT_SUPPORTED          NT_STATUS(0xC00000BBu)
#define STATUS_INVALID_USER_BUFFER    NT_STATUS(0xC00000E8u)
#define STATUS_CANCELLED              NT_STATUS(0xC0000120u)

namespace platform {

// True for success and informational codes (severity 0 or 1).
constexpr bool nt_success(NTSTATUS s) { return s >= 0; }

// The system error code a caller sees for `status`, as the system's own
// translation gives it. Unknown failures map to ERROR_GEN_FAILURE (31);
// unknown success codes to 0.
uint32_t nt_status_to_win32(NTSTATUS status);

}  // namespace platform
