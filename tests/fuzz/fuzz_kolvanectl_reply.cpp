// What kolvanectl reads from the dispatcher: the configuration pipe's binary
// reply and the status socket's text reply, each decoded and shown as a
// table and as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "status_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  kolvanectl::ConfigReply reply;
  if (kolvanectl::parse_config_reply(message, reply)) {
    (void)kolvanectl::status_table(reply);
    (void)kolvanectl::status_json(reply);
  }
  std::vector<kolvanectl::Port> ports;
  if (kolvanectl::parse_status_reply(message, ports)) {
    (void)kolvanectl::stats_table(ports);
    (void)kolvanectl::stats_json(ports);
    (void)kolvanectl::stats_prometheus(&ports);
  }
  return 0;
}
