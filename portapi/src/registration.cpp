// Port registration: a virtual port is a device of the driver plus registry
// entries through which it is listed as a COM port and recreated by the
// driver at its next start. These operations keep both in step.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/winerror.h"
#include "portapi/src/vspapi_internal.h"

using namespace dravik::internal;

namespace {

constexpr const char* kPortsKey = "SOFTWARE\\Microsoft\\Windows Nt\\CurrentVersion\\Ports";
constexpr const char* kSerialCommKey = "Hardware\\DeviceMap\\SerialComm";
constexpr const char* kEnumKey = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";
constexpr const char* kDefaultPortSettings = "19200,n,8,1";
constexpr const char* kDeviceOptions = "Device Options";

// Names for registration: 1 to 80 characters.
bool bad_name(const char* name) { return !name || !*name || ::strnlen(name, 81) > 80; }

// ASCII upper-casing in place, as the caller's buffer is documented to change.
void upper_in_place(char* name) {
  for (char* c = name; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
}

std::string port_key(const char* name) { return std::string(kEnumKey) + "\\" + name; }

// The store, or null with the reason passed on as a message.
std::unique_ptr<platform::RegistryStore> open_store(const char* who) {
  std::string why;
  auto store = platform::RegistryStore::open_default(&why);
  if (!store) emit("VSP - %s() Unable to open the registry store %s: %s", who,
                   platform::RegistryStore::default_path().c_str(), why.c_str());
  return store;
}

}  // namespace

uint32_t cVspApi::AddSerialPort(char* portName) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (bad_name(portName)) return ERROR_INVALID_PARAMETER;
  upper_in_place(portName);
  if (uint32_t rc = OpenControlPort()) {
    emit("VSP - AddSerialPort() Error %d", static_cast<int>(rc));
    return rc;
  }
  if (!p->platform) return 0;
  auto store = open_store("AddSerialPort");
  if (!store) return ERROR_GEN_FAILURE;

  // The line settings a COM port starts with; settings already there stay.
  const std::string settings_name = std::string(portName) + ":";
  platform::RegValue existing;
  if (store->query_value(kPortsKey, settings_name, &existing) == ERROR_FILE_NOT_FOUND)
    (void)store->set_string(kPortsKey, settings_name, kDefaultPortSettings);

  Outcome o = control_request(p, IOCTL_BACK_DOOR_ADD_PORT, name_input(portName), 0);
  if (o.error) {
    emit("VSP - AddSerialPort() DeviceIoControl(IOCTL_CONTROL_ADD_PORT) failed, error %d", static_cast<int>(o.error));
    return o.error;
  }

  if (uint32_t rc = store->create_key(kSerialCommKey)) {
    emit("VSP - AddSerialPort() Unable to open [HKLM\\Hardware\\DeviceMap\\SerialComm], error %d", static_cast<int>(rc));
    return rc;
  }
  if (uint32_t rc = store->set_string(kSerialCommKey, portName, portName)) {
    emit("VSP - AddSerialPort() Unable to create value in [HKLM\\Hardware\\DeviceMap\\SerialComm]");
    return rc;
  }
  if (uint32_t rc = store->create_key(kEnumKey)) {
    emit("VSP - AddSerialPort() Unable to create key [HKLM\\Software\\Brevault\\Enum]");
    return rc;
  }
  if (uint32_t rc = store->create_key(port_key(portName))) {
    emit("VSP - AddSerialPort() Unable to create key [HKLM\\Software\\Brevault\\Enum\\%s]", portName);
    return rc;
  }
  uint32_t count = 0;
  if (uint32_t rc = store->value_count(kEnumKey, &count)) {
    emit("VSP - AddSerialPort() Unable to query keys in [HKLM\\Software\\Brevault\\Enum]");
    return rc;
  }
  // The lowest free "Port%d"; with `count` values one of 0..count is free.
  for (uint32_t n = 0; n <= count; ++n) {
    char value_name[32];
    std::snprintf(value_name, sizeof value_name, "Port%u", n);
    platform::RegValue v;
    if (store->query_value(kEnumKey, value_name, &v) != ERROR_FILE_NOT_FOUND) continue;
    if (uint32_t rc = store->set_string(kEnumKey, value_name, portName)) {
      emit("VSP - AddSerialPort() Unable to create value in [HKLM\\Software\\Brevault\\Enum]");
      return rc;
    }
    break;
  }
  return 0;
}

uint32_t cVspApi::DeleteSerialPort(char* portName) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (bad_name(portName)) return ERROR_INVALID_PARAMETER;
  upper_in_place(portName);
  if (uint32_t rc = OpenControlPort()) return rc;

  // Every registry step is tried; their failures are not reported.
  if (auto store = open_store("DeleteSerialPort")) {
    (void)store->delete_key(port_key(portName));
    // Remove every numbered value naming the port. A deleted value moves the
    // ones after it down by one, so the index only advances past kept values.
    if (store->open_key(kEnumKey) == 0) {
      platform::RegValue v;
      for (uint32_t i = 0; store->enum_value(kEnumKey, i, &v) == 0;) {
        if (v.type == platform::RegType::String && ::strcasecmp(v.str.c_str(), portName) == 0 &&
            store->delete_value(kEnumKey, v.name) == 0)
          continue;
        ++i;
      }
    }
    (void)store->delete_value(kSerialCommKey, portName);
    if (!p->platform) return ERROR_NOT_SUPPORTED;
    (void)store->delete_value(kPortsKey, std::string(portName) + ":");
  } else if (!p->platform) {
    return ERROR_NOT_SUPPORTED;
  }
  return control_request(p, IOCTL_BACK_DOOR_DELETE_PORT, name_input(portName), 0).error;
}

uint32_t cVspApi::SetDeviceOptions(char* portName, uint32_t options) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (bad_name(portName)) return ERROR_INVALID_PARAMETER;
  upper_in_place(portName);
  if (uint32_t rc = OpenControlPort()) return rc;
  if (options != 3 && options != 4) return ERROR_INVALID_PARAMETER;
  auto store = open_store("SetDeviceOptions");
  if (!store) return ERROR_GEN_FAILURE;
  const std::string key = port_key(portName);
  if (uint32_t rc = store->open_key(key)) return rc;
  if (store->set_dword(key, kDeviceOptions, options)) return ERROR_CANTOPEN;
  return 0;
}

uint32_t cVspApi::GetDeviceOptions(char* portName, uint32_t* options) {
  if (!p) return ERROR_INSUFFICIENT_BUFFER;
  if (bad_name(portName) || !options) return ERROR_INVALID_PARAMETER;
  upper_in_place(portName);
  if (uint32_t rc = OpenControlPort()) return rc;
  auto store = open_store("GetDeviceOptions");
  const std::string key = port_key(portName);
  if (!store || store->open_key(key)) return ERROR_CANTOPEN;
  uint32_t value = 0;
  (void)store->query_dword(key, kDeviceOptions, &value);
  *options = value;
  return 0;
}
