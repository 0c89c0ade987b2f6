// A process that writes the registry store in a loop, for the kill tests:
//   registry_writer DB NAME [PAUSE_MS]
// Round n under "SOFTWARE\Kolvane Test\NAME": sets "Values\v<n>" to
// registry_writer_text(NAME, n), sets the DWORD "Counter\last" to n, and every
// fourth round fills "Tree\<n>" with eight values and deletes that tree again
// (one transaction for many rows). After each round it prints "n" on its own
// line, then waits PAUSE_MS (default 0) for its input, so that a writer
// meant to run alongside others leaves them the write lock. It ends with "done N" when its standard input closes, and with
// "error ..." and status 1 when a write fails.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "registry_writer_text.h"

namespace {

bool input_closed(int pause_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, pause_ms) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: registry_writer DB NAME [PAUSE_MS]\n");
    return 2;
  }
  const int pause_ms = argc == 4 ? std::atoi(argv[3]) : 0;
  const std::string name = argv[2];
  std::string error;
  auto store = platform::RegistryStore::open(argv[1], &error);
  if (!store) {
    std::printf("error open %s\n", error.c_str());
    return 1;
  }
  const std::string key = "SOFTWARE\\Kolvane Test\\" + name;
  auto check = [&](const char* what, uint32_t rc) {
    if (rc == 0) return;
    std::printf("error %s %u %s\n", what, rc, store->last_error().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  };
  uint32_t n = 0;
  for (; !input_closed(n == 0 ? 0 : pause_ms); ++n) {
    check("set_string", store->set_string(key + "\\Values", "v" + std::to_string(n), registry_writer_text(name, n)));
    check("set_dword", store->set_dword(key + "\\Counter", "last", n));
    if (n % 4 == 0) {
      const std::string tree = key + "\\Tree\\" + std::to_string(n);
      for (int i = 0; i < 8; ++i) check("set_dword", store->set_dword(tree + "\\Leaf", "x" + std::to_string(i), n));
      check("delete_tree", store->delete_tree(key + "\\Tree"));
    }
    std::printf("%u\n", n);
    std::fflush(stdout);
  }
  std::printf("done %u\n", n);
  return 0;
}
