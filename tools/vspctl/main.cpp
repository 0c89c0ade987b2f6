// vspctl: administer the virtual COM ports of the driver daemon through
// libdravik (add, delete, list, status).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dravik/vspapi.h>

#include "platform/registry.h"
#include "platform/version_info.h"

namespace {

// Global because the callback below gets only the text and no pointer to a context.
bool g_verbose = false;

void on_message(const char* text) {
  if (g_verbose) std::fprintf(stderr, "%s\n", text);
}

// Returns the exit status that fits the stream: 0 when help was asked for, 2 when it is shown for
// a wrong call.
int usage(FILE* out) {
  std::fprintf(out,
               "usage: vspctl [-v] add PORT...      create virtual ports (and their registry entries)\n"
               "       vspctl [-v] delete PORT...   delete virtual ports (entries are removed even if in use)\n"
               "       vspctl [-v] list             ports registered for the driver\n"
               "       vspctl [-v] status [PORT...] versions, and each port's state\n"
               "       vspctl --version\n"
               "  -v  show the library's messages\n"
               "The driver daemon (tuvaro) is started when it is not running.\n");
  return out == stdout ? 0 : 2;
}

// Gives a short text for a return code of the library. Codes not listed give "failed", and callers
// print the number beside the text.
const char* describe(uint32_t rc) {
  switch (rc) {
    case 0: return "ok";
    case 1: return "the driver refused (the port exists already?)";
    case 2: return "no such port";
    case 31: return "the driver refused (the port is open or does not exist)";
    case 87: return "invalid port name (1 to 80 characters; the driver takes at most 49)";
    case 122: return "out of resources";
    case 183: return "a port of that name exists already";
    case 1167: return "the driver daemon tuvaro could not be reached";
    default: return "failed";
  }
}

// Prints only on failure and returns whether the call succeeded, so callers can fold it into their
// exit status.
bool report(const char* what, const std::string& port, uint32_t rc) {
  if (rc == 0) return true;
  std::fprintf(stderr, "vspctl: %s %s: error %u: %s\n", what, port.c_str(), rc, describe(rc));
  return false;
}

// The ports the registry lists under the driver's Enum key, in value order.
std::vector<std::string> registered_ports() {
  std::vector<std::string> ports;
  std::string why;
  // If the store cannot be opened, the reason is printed and the caller gets an empty list.
  auto store = platform::RegistryStore::open_default(&why);
  if (!store) {
    std::fprintf(stderr, "vspctl: cannot open the registry store %s: %s\n",
                 platform::RegistryStore::default_path().c_str(), why.c_str());
    return ports;
  }
  const char* key = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";
  platform::RegValue v;
  // Runs until the store returns a code other than 0. Values of another type, or whose name does
  // not begin with "Port", are skipped without ending the search.
  for (uint32_t i = 0; store->enum_value(key, i, &v) == 0; ++i)
    if (v.type == platform::RegType::String && v.name.rfind("Port", 0) == 0) ports.push_back(v.str);
  return ports;
}

// Prints one line per port. Only a failed first query ends it with an error; if the open count
// cannot be read, 0 is shown, and the options are left out when unreadable or 0.
void print_port(cVspApi& api, std::string port) {
  uint32_t is_virtual = 0, count = 0, options = 0;
  uint32_t rc = api.IsVirtualPort(port.c_str(), &is_virtual);
  if (rc) {
    std::printf("%-12s error %u: %s\n", port.c_str(), rc, describe(rc));
    return;
  }
  api.GetOpenCount(port.c_str(), &count);
  // GetDeviceOptions is given a writable copy with its own terminating zero instead of the
  // string's buffer.
  std::vector<char> name(port.begin(), port.end());
  name.push_back(0);
  bool has_options = api.GetDeviceOptions(name.data(), &options) == 0;
  std::printf("%-12s %-11s open %u", port.c_str(), is_virtual ? "present" : "not present", count);
  if (has_options && options) std::printf("  options %u", options);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  // Recognised only as the first argument; after the command it would be taken as a port name.
  if (i < argc && std::strcmp(argv[i], "-v") == 0) g_verbose = true, ++i;
  if (i >= argc) return usage(stderr);
  std::string cmd = argv[i++];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return usage(stdout);
  if (cmd == "--version") return platform::print_program_version("vspctl");
  std::vector<std::string> ports(argv + i, argv + argc);
  // All checks of the arguments come before the library object is made, so a wrong call ends
  // without touching any port.
  if ((cmd == "add" || cmd == "delete") && ports.empty()) return usage(stderr);
  if (cmd != "add" && cmd != "delete" && cmd != "list" && cmd != "status") return usage(stderr);
  if (cmd == "list" && !ports.empty()) return usage(stderr);

  // Registered before the object is made, so messages from its construction can reach the callback
  // too.
  cVspApiSetOnMessageCallback(&on_message);
  cVspApi api;
  bool ok = true;
  if (cmd == "add" || cmd == "delete") {
    for (auto& port : ports) {
      std::vector<char> name(port.begin(), port.end());
      name.push_back(0);
      uint32_t rc = cmd == "add" ? api.AddSerialPort(name.data()) : api.DeleteSerialPort(name.data());
      // report() stands first so that it runs even when `ok` is already false. One failed port
      // does not stop the rest, but the exit status becomes 1.
      ok = report(cmd.c_str(), name.data(), rc) && ok;
      if (rc == 0) std::printf("%s %s\n", cmd == "add" ? "added" : "deleted", name.data());
    }
  } else if (cmd == "list") {
    for (const auto& port : registered_ports()) print_port(api, port);
  } else {
    uint32_t dll = 0, drv = 0;
    api.DllVersion(&dll);
    // A driver that does not answer makes the exit status 1, yet the library version and the ports
    // are still printed.
    uint32_t rc = api.DriverVersion(&drv);
    std::printf("library version %u\n", dll);
    if (rc == 0) std::printf("driver version  %u\n", drv);
    else ok = report("status", "driver", rc);
    // Without names on the command line, status covers all registered ports.
    for (const auto& port : ports.empty() ? registered_ports() : ports) print_port(api, port);
  }
  return ok ? 0 : 1;
}
