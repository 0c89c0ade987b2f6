/* The contract between kolvane and its plug-ins, shared by both sides.
 *
 * A plug-in is a shared library with the nine exports below (C linkage,
 * looked up by name). The host passes every block travelling between a
 * port's device and its virtual side through it, tells it about port events,
 * and gives it a table of host functions through which it may inject data
 * towards any port by name and write to the service log.
 *
 * Buffers: for onReadData / onWriteData the host sets *out = NULL and
 * *out_size = 0 before the call. Afterwards:
 *   *out_size == -1   the block is dropped;
 *   *out == NULL      the block continues unchanged;
 *   otherwise         the block becomes the *out_size bytes at *out (0 bytes:
 *                     nothing is delivered). When *out_size > 0 the host
 *                     copies them and hands the buffer back with FreeData; a
 *                     buffer returned with size 0 stays the plug-in's.
 *
 * The calls into one plug-in instance are serialised by the host; the host
 * functions only queue, so a plug-in may call them from inside any export.
 * (The Windows calling conventions of the original contract have no
 * counterpart on x86-64 Linux.) */
#ifndef KOLVANE_PLUGIN_API_H
#define KOLVANE_PLUGIN_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version 1.4: major * 256 + minor. */
#define PLUGIN_VERSION_MAJOR 1
#define PLUGIN_VERSION_MINOR 4
#define PLUGIN_VERSION ((PLUGIN_VERSION_MAJOR << 8) | PLUGIN_VERSION_MINOR)

/* Events passed to OnEvent (extra is always 0). */
#define PLUGIN_EVENT_RTS 2             /* value: RTS level driven towards the device */
#define PLUGIN_EVENT_PORT_STARTED 101  /* device bound, or port started on request */
#define PLUGIN_EVENT_PORT_STOPPED 102  /* port stopped on request; port name empty */

/* The host functions, valid from PluginInit until PluginUnload. Each returns 0.
 * The bytes are copied before the call returns. */
typedef struct PluginHostCallbacks {
  /* Deliver bytes to the virtual COM port of the named port. */
  int (*onVSerialWrite)(const char* port, const char* data, int size);
  /* Send bytes to the physical device of the named port. */
  int (*onDeviceWrite)(const char* port, const char* data, int size);
  /* Write "PLG> " + text to the service log at `level` (0 error ... 5). */
  int (*log)(unsigned level, const char* text);
} PluginHostCallbacks;

/* Marks the exports visible even when a plug-in builds with hidden visibility. */
#define PLUGIN_EXPORT __attribute__((visibility("default")))

/* The nine exports, in the order the host resolves them. */
PLUGIN_EXPORT int onPortOpen(const char* port, void* handle);
PLUGIN_EXPORT int onPortClose(const char* port, void* handle);
PLUGIN_EXPORT int onReadData(const char* port, void* handle, const char* data, int size,
                             char** out, int* out_size);
PLUGIN_EXPORT int onWriteData(const char* port, void* handle, const char* data, int size,
                              char** out, int* out_size);
PLUGIN_EXPORT int FreeData(char* buffer);
PLUGIN_EXPORT int PluginInit(const char* args, void** handle_out, const PluginHostCallbacks* host);
PLUGIN_EXPORT int PluginUnload(void* handle);
PLUGIN_EXPORT int PluginVersion(unsigned char* major, unsigned char* minor);
PLUGIN_EXPORT int OnEvent(const char* port, void* handle, int event, int value, int extra);

/* Pointer types of the exports, as the host holds them. */
typedef int (*PluginPortOpenFn)(const char* port, void* handle);
typedef int (*PluginPortCloseFn)(const char* port, void* handle);
typedef int (*PluginDataFn)(const char* port, void* handle, const char* data, int size, char** out,
                            int* out_size);
typedef int (*PluginFreeDataFn)(char* buffer);
typedef int (*PluginInitFn)(const char* args, void** handle_out, const PluginHostCallbacks* host);
typedef int (*PluginUnloadFn)(void* handle);
typedef int (*PluginVersionFn)(unsigned char* major, unsigned char* minor);
typedef int (*PluginEventFn)(const char* port, void* handle, int event, int value, int extra);

#ifdef __cplusplus
}
#endif

#endif /* KOLVANE_PLUGIN_API_H */
