#pragma once
// The virtual-port API (libdravik.so): one cVspApi object per virtual port.
// It reaches the driver daemon tuvaro through two handles: the control device
// (ports are created, deleted and queried there) and the port's back door,
// through which the caller plays the hardware side of the port.
//
// Every operation returns 0 or a system error code: 6 invalid handle, 24 bad
// length, 87 invalid parameter, 110 open failed, 122 insufficient buffer (also:
// the object has no state), 1167 device not connected (the daemon could not be
// reached), 1460 timeout, or the driver's status translated as the system
// does. The checks of each operation are listed in the order they are made;
// "control" means the control device is opened first and its error returned.
//
// Requests of different kinds may be in flight on one object from several
// threads at once; two requests of the same kind may not, except the change
// wait (up to 20 at once; the 21st gets 122).
#include <cstdint>

#include <dravik/serialdefs.h>
#include <dravik/vsprequests.h>

#define DRAVIK_API __attribute__((visibility("default")))

// The version DllVersion reports.
#define VSP_DLL_VERSION 400u

// The process-wide message callback: one NUL-terminated text per call
// ("VSP - ERROR : ...", "VSP - NOTIFY : ...", "VSP - SUCCESS : ...").
typedef void (*VspMessageCallback)(const char* text);

struct VspApiState;

class DRAVIK_API cVspApi {
 public:
  // Allocates the state, installs the default message callback (stderr) when
  // none is set, and opens the control device (starting the daemon when it is
  // not running; this may take about 60 seconds and then fails for good).
  cVspApi();
  // Closes the port when still open and the control device, and frees the
  // state once no other object shares it.
  ~cVspApi();
  // Copies share the state block (and its handles) with the original.
  cVspApi(const cVspApi& other);
  cVspApi& operator=(const cVspApi& other);

  // state → 122; already open → 6; name null, empty or longer than 81 → 87;
  // control; the back door cannot be opened → the system error (2: no such port).
  uint32_t Open(const char* portName);
  // state → 122; control; not open → 0; closes the back door (requests still
  // in flight on it complete with 995).
  uint32_t Close();
  // state → 122; control; not open → 110; length 0 → 0 without a request.
  // Takes up to `length` bytes the application wrote.
  uint32_t Read(void* buffer, uint32_t length, uint32_t* bytesRead);
  // state → 122; control; not open → 110. Gives the bytes to the application
  // (a length of 0 is sent too).
  uint32_t Write(const void* buffer, uint32_t length, uint32_t* bytesWritten);
  // state → 122; control; not open → 110; fd null → 87. Sets up the port's
  // data channel (IOCTL_BACK_DOOR_DATA_CHANNEL): *fd becomes the writing end
  // (non-blocking, close-on-exec, owned by the caller) of a stream socket
  // whose bytes reach the application in order, as by Write but without a
  // reply per block. A full receive queue fills the socket (at most about
  // twice kDataChannelBuffer) and so holds its writer; poll it for POLLOUT.
  // Writes must not mix with Write while it is open. A daemon without
  // channels answers 1; Write stays usable either way.
  static constexpr uint32_t kDataChannelBuffer = 64 * 1024;
  uint32_t OpenDataChannel(int* fd);
  // state → 122; control; not open → 110; pChangeMask null → 87; no free
  // pool slot → 122; a reply of other than 4 bytes → 24. In: the request word
  // (0x80000000 cancels a pending wait); out: the change mask (VSP_EVENT_*).
  uint32_t WaitForChanges(uint32_t* pChangeMask);
  // state → 122; pDcb null → 87; control; not open → 110.
  uint32_t GetDcb(DCB* pDcb);
  // state → 122; not open → 110; out null → 87; control; not 16 bytes → 24.
  uint32_t GetBufferStatus(VSP_BUFFER_STATUS* status);
  // state → 122; not open → 110; null → 87; control.
  uint32_t SetTimeouts(const VSP_TIMEOUTS* timeouts);
  // state → 122; out null → 87; control; not open → 110; not 4 bytes → 24.
  uint32_t GetVirtualModemControlLines(uint32_t* lines);
  // state → 122; control; not open → 110.
  uint32_t SetVirtualModemStatusLines(uint32_t lines);
  // state → 122; name or out null, name empty or 82 characters or longer → 87;
  // control; control device not open → 110; not 4 bytes → 24.
  uint32_t GetOpenCount(const char* portName, uint32_t* count);
  // state → 122; control; name null, empty or 82 characters or longer, or out
  // null → 87. out = 1 for a port of this driver, else 0.
  uint32_t IsVirtualPort(const char* portName, uint32_t* isVirtual);
  // out null → 87; out = 400. Needs neither state nor the driver.
  uint32_t DllVersion(uint32_t* version);
  // state → 122; out null → 87; control; control device not open → 110.
  uint32_t DriverVersion(uint32_t* version);
  // state → 122; not open → 110; control.
  uint32_t SetReadFileTiming(VSP_RW_FILE_TIMING timing);
  uint32_t SetWriteFileTiming(VSP_RW_FILE_TIMING timing);
  // state → 122; not open → 110; out null → 87; control; not 8 bytes → 24.
  uint32_t GetReadFileTiming(VSP_RW_FILE_TIMING* timing);
  uint32_t GetWriteFileTiming(VSP_RW_FILE_TIMING* timing);
  // state → 122; mode other than 1 or 2 → 87.
  uint32_t SetDebugMode(uint32_t mode);

  // Port registration. The name (1 to 80 characters, else 87) is upper-cased
  // in the caller's buffer. state → 122; name → 87; control.
  // Creates the driver's port and its registry entries.
  uint32_t AddSerialPort(char* portName);
  // Removes the registry entries (always), then asks the driver to delete the
  // port and returns its answer (31 while the port is open).
  uint32_t DeleteSerialPort(char* portName);
  // options other than 3 and 4 → 87; no such port entry → 2; not stored → 1011.
  uint32_t SetDeviceOptions(char* portName, uint32_t options);
  // out null → 87; no such port entry → 1011; out = 0 when none was set.
  uint32_t GetDeviceOptions(char* portName, uint32_t* options);

  // Opens the control device when it is not open: tries every second for
  // about 60 seconds, starting the daemon after the first failure, then gives
  // up for good (1167 from then on).
  uint32_t OpenControlPort();
  // Starts the daemon: `systemctl start tuvaro.service` when systemd runs,
  // else the tuvaro program (next to this program, or on PATH) with --daemon.
  uint32_t VspStartDriver();
  // After the daemon went away (requests answer 1167): closes the back door,
  // drops a control device whose daemon is gone and tries once to open it
  // again, without starting the daemon and without the 60-second wait.
  // state → 122; 0 when the control device is open, else 1167. The caller
  // then creates and opens its port again (a restarted daemon lost it).
  uint32_t Reconnect();

 private:
  VspApiState* p;  // the only data member
};

extern "C" {

DRAVIK_API uint32_t cVspApiConstruct(cVspApi** out);
DRAVIK_API uint32_t cVspApiDestruct(cVspApi* api);
DRAVIK_API VspMessageCallback cVspApiSetOnMessageCallback(VspMessageCallback fn);

// Each returns 87 when `api` is null, else the member function's result.
DRAVIK_API uint32_t cVspApiOpen(cVspApi* api, const char* portName);
DRAVIK_API uint32_t cVspApiClose(cVspApi* api);
DRAVIK_API uint32_t cVspApiReconnect(cVspApi* api);
DRAVIK_API uint32_t cVspApiRead(cVspApi* api, void* buffer, uint32_t length, uint32_t* bytesRead);
DRAVIK_API uint32_t cVspApiWrite(cVspApi* api, const void* buffer, uint32_t length, uint32_t* bytesWritten);
DRAVIK_API uint32_t cVspApiWaitForChanges(cVspApi* api, uint32_t* pChangeMask);
DRAVIK_API uint32_t cVspApiGetDcb(cVspApi* api, DCB* pDcb);
DRAVIK_API uint32_t cVspApiGetBufferStatus(cVspApi* api, VSP_BUFFER_STATUS* status);
DRAVIK_API uint32_t cVspApiSetTimeouts(cVspApi* api, const VSP_TIMEOUTS* timeouts);
DRAVIK_API uint32_t cVspApiGetVirtualMcl(cVspApi* api, uint32_t* lines);
DRAVIK_API uint32_t cVspApiSetVirtualMsl(cVspApi* api, uint32_t lines);
DRAVIK_API uint32_t cVspApiGetOpenCount(cVspApi* api, const char* portName, uint32_t* count);
DRAVIK_API uint32_t cVspApiIsVirtualPort(cVspApi* api, const char* portName, uint32_t* isVirtual);
DRAVIK_API uint32_t cVspApiDllVersion(cVspApi* api, uint32_t* version);
DRAVIK_API uint32_t cVspApiDriverVersion(cVspApi* api, uint32_t* version);
DRAVIK_API uint32_t cVspApiSetDebugMode(cVspApi* api, uint32_t mode);
DRAVIK_API uint32_t cVspApiAddSerialPort(cVspApi* api, char* portName);
DRAVIK_API uint32_t cVspApiDeleteSerialPort(cVspApi* api, char* portName);
DRAVIK_API uint32_t cVspApiSetDeviceOptions(cVspApi* api, char* portName, uint32_t options);
DRAVIK_API uint32_t cVspApiGetDeviceOptions(cVspApi* api, char* portName, uint32_t* options);
DRAVIK_API uint32_t cVspApiSetReadFileTiming(cVspApi* api, uint32_t byteToByte, uint32_t constant);
DRAVIK_API uint32_t cVspApiSetWriteFileTiming(cVspApi* api, uint32_t byteToByte, uint32_t constant);
DRAVIK_API uint32_t cVspApiGetReadFileTiming(cVspApi* api, VSP_RW_FILE_TIMING* timing);
DRAVIK_API uint32_t cVspApiGetWriteFileTiming(cVspApi* api, VSP_RW_FILE_TIMING* timing);

}  // extern "C"

static_assert(sizeof(cVspApi) == sizeof(void*), "cVspApi holds only its state pointer");
static_assert(sizeof(VSP_BUFFER_STATUS) == 16 && sizeof(VSP_TIMEOUTS) == 20 &&
              sizeof(VSP_RW_FILE_TIMING) == 8 && sizeof(DCB) == 28);
