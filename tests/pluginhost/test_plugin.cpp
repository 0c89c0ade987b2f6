// A plug-in for the loader's tests. One source, several libraries: compile
// definitions choose the reported version (TEST_PLUGIN_MAJOR/MINOR) and leave
// out one export (TEST_PLUGIN_OMIT_<export>), or make it need a library of its
// own (TEST_PLUGIN_NEEDS_LIB).
//
// What it does with a block depends on the block's first word:
//   drop...            size -1
//   null...            no buffer: the block passes unchanged
//   zero...            a buffer of its own with size 0 (must not be freed)
//   repl:TEXT          replaced by TEXT
//   inject:PORT:TEXT   onVSerialWrite(PORT, TEXT), block passes
//   device:PORT:TEXT   onDeviceWrite(PORT, TEXT), block passes
//   log:TEXT           host log at level 3, block passes
//   stall:MS           holds the call for MS ms (a plug-in that hangs), block passes
// anything else passes unchanged. Every call is recorded; the test reads the
// record through the extra exports TestPluginTrace / TestPluginReset.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dispatcher/pluginhost/plugin_api.h"

#ifndef TEST_PLUGIN_MAJOR
#define TEST_PLUGIN_MAJOR 1
#endif
#ifndef TEST_PLUGIN_MINOR
#define TEST_PLUGIN_MINOR 4
#endif

namespace {

struct Instance {
  std::string args;
  const PluginHostCallbacks* host = nullptr;
  std::atomic<int> inside{0};  // calls in progress; more than one breaks the host's lock
};

std::mutex g_lock;
std::string g_trace;        // one line per call
int g_overlaps = 0;         // calls that found another call of the same instance running
int g_buffers_out = 0;      // heap buffers handed to the host and not yet freed
char g_own_buffer[4] = "own";  // returned with size 0; freeing it is a host error

void record(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_trace += line;
  g_trace += '\n';
}

// Marks a call into one instance; finds calls that the host did not serialise.
class Call {
 public:
  explicit Call(void* handle) : inst_(static_cast<Instance*>(handle)) {
    if (inst_ && inst_->inside.fetch_add(1) != 0) {
      std::lock_guard<std::mutex> guard(g_lock);
      ++g_overlaps;
    }
  }
  ~Call() {
    if (inst_) inst_->inside.fetch_sub(1);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Instance* inst_;
};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "PORT:TEXT" -> port, text.
void split_target(const std::string& rest, std::string& port, std::string& text) {
  auto colon = rest.find(':');
  port = rest.substr(0, colon);
  text = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
}

int handle_data(const char* what, const char* port, void* handle, const char* data, int size,
                char** out, int* out_size) {
  Call call(handle);
  auto* inst = static_cast<Instance*>(handle);
  const std::string block(data, static_cast<size_t>(size));
  record(std::string(what) + "(" + port + "," + block + ")");
  if (starts_with(block, "drop")) {
    *out_size = -1;
  } else if (starts_with(block, "null")) {
    *out = nullptr;
    *out_size = 0;
  } else if (starts_with(block, "zero")) {
    *out = g_own_buffer;
    *out_size = 0;
  } else if (starts_with(block, "repl:")) {
    const std::string text = block.substr(5);
    *out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(*out, text.c_str(), text.size() + 1);
    *out_size = static_cast<int>(text.size());
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_buffers_out;
  } else if (starts_with(block, "inject:") || starts_with(block, "device:")) {
    std::string target, text;
    split_target(block.substr(7), target, text);
    auto fn = block[0] == 'i' ? inst->host->onVSerialWrite : inst->host->onDeviceWrite;
    fn(target.c_str(), text.data(), static_cast<int>(text.size()));
  } else if (starts_with(block, "log:")) {
    inst->host->log(3, block.substr(4).c_str());
  } else if (starts_with(block, "stall:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(block.c_str() + 6)));
  }
  return 0;
}

}  // namespace

extern "C" {

#ifndef TEST_PLUGIN_OMIT_onPortOpen
int onPortOpen(const char* port, void* handle) {
  Call call(handle);
  record(std::string("onPortOpen(") + port + ")");
  return 0;
}
#endif

int onPortClose(const char* port, void* handle) {
  Call call(handle);
  record(std::string("onPortClose(") + port + ")");
  return 0;
}

int onReadData(const char* port, void* handle, const char* data, int size, char** out,
               int* out_size) {
  return handle_data("onReadData", port, handle, data, size, out, out_size);
}

int onWriteData(const char* port, void* handle, const char* data, int size, char** out,
                int* out_size) {
  return handle_data("onWriteData", port, handle, data, size, out, out_size);
}

#ifndef TEST_PLUGIN_OMIT_FreeData
int FreeData(char* buffer) {
  if (buffer == g_own_buffer) {
    record("FreeData(own buffer!)");
    return 0;
  }
  record(std::string("FreeData(") + buffer + ")");
  std::free(buffer);
  std::lock_guard<std::mutex> guard(g_lock);
  --g_buffers_out;
  return 0;
}
#endif

int PluginInit(const char* args, void** handle_out, const PluginHostCallbacks* host) {
  auto* inst = new Instance;
  inst->args = args;
  inst->host = host;
  *handle_out = inst;
  record(std::string("PluginInit(") + args + ")");
  return -1;  // the host does not look at the result
}

int PluginUnload(void* handle) {
  record("PluginUnload");
  delete static_cast<Instance*>(handle);
  return 0;
}

#ifdef TEST_PLUGIN_NEEDS_LIB
int test_plugin_dep_value();
#endif

#ifndef TEST_PLUGIN_OMIT_PluginVersion
int PluginVersion(unsigned char* major, unsigned char* minor) {
#ifdef TEST_PLUGIN_NEEDS_LIB
  if (test_plugin_dep_value() != 7) return -1;
#endif
  *major = TEST_PLUGIN_MAJOR;
  *minor = TEST_PLUGIN_MINOR;
  return 0;
}
#endif

#ifndef TEST_PLUGIN_OMIT_OnEvent
int OnEvent(const char* port, void* handle, int event, int value, int extra) {
  Call call(handle);
  record("OnEvent(" + std::string(port) + "," + std::to_string(event) + "," + std::to_string(value) +
         "," + std::to_string(extra) + ")");
  return 0;
}
#endif

// Test-only exports: the record of calls, overlaps and outstanding buffers.
PLUGIN_EXPORT const char* TestPluginTrace(int* overlaps, int* buffers_out) {
  static std::string copy;
  std::lock_guard<std::mutex> guard(g_lock);
  copy = g_trace;
  if (overlaps) *overlaps = g_overlaps;
  if (buffers_out) *buffers_out = g_buffers_out;
  return copy.c_str();
}

PLUGIN_EXPORT void TestPluginReset() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_trace.clear();
  g_overlaps = 0;
  g_buffers_out = 0;
}

}  // extern "C"
