// The maintenance commands that delete virtual COM ports through the
// virtual-port API.
#include "dispatcher/host/maintenance.h"

#include <cstdio>
#include <vector>

#include <dravik/vspapi.h>

#include "dispatcher/config/text.h"
#include "dispatcher/host/service.h"
#include "platform/registry.h"

namespace {

// Ends in a backslash so that a port's subkey path is formed by appending its name.
constexpr const char* kEnumKey = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum\\";
// The tag the port registration writes as "ProvSpec" for ports of this system.
constexpr uint32_t kPortTag = 0x4B4C5601;
constexpr size_t kMaxSubkeyName = 255;

}  // namespace

// Each name is copied into a writable, null-terminated buffer for the API call. A failed deletion
// is printed and the loop goes on with the next name.
void delete_vcom_list(const std::string& names) {
  cVspApi api;
  for (const std::string& name : text::split(names, ',')) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    uint32_t rc = api.DeleteSerialPort(buf.data());
    if (rc == 0) std::printf("VSP %s removed\n", buf.data());
    else std::printf("Unable to delete VSP %s, error %i\n", buf.data(), static_cast<int>(rc));
  }
  std::fflush(stdout);
}

int delete_vcoms(const std::vector<std::string>& values) {
  start_vsp_api();
  // Each value may itself be a list: "COM5,COM6" and "COM7" lead to three deletions.
  for (const std::string& v : values) delete_vcom_list(v);
  return 0;
}

int delete_all_vcoms() {
  start_vsp_api();
  auto store = platform::RegistryStore::open_default();
  // Without a store or the key there is nothing to enumerate, which counts as success.
  if (!store || store->open_key(kEnumKey) != 0) return 0;
  std::string list;
  std::string name;
  // Names are gathered first and deleted after the loop, since removing keys during the
  // enumeration could shift the indexes.
  for (uint32_t i = 0; store->enum_subkey(kEnumKey, i, &name) == 0; ++i) {
    if (name.size() > kMaxSubkeyName) continue;
    uint32_t tag = 0;
    if (store->query_dword(std::string(kEnumKey) + name, "ProvSpec", &tag) == 0 && tag == kPortTag)
      list += (list.empty() ? "" : ",") + name;
  }
  if (!list.empty()) delete_vcom_list(list);
  return 0;
}
