#pragma once
// Decoding of the dispatcher's replies and their table and JSON forms
// (pure: no I/O).
#include <cstdint>
#include <string>
#include <vector>

namespace kolvanectl {

struct Worker {
  std::string name;
  std::string devicePath;
  bool running = false;
};
struct ConfigReply {
  std::string version;  // "a.b.c.d"
  std::vector<Worker> workers;
};
// False when `message` is not a whole reply (its count and size disagree).
bool parse_config_reply(const std::string& message, ConfigReply& out);

struct Port {
  std::string port, kind, worker;
  bool workerRunning = false;
  std::string devicePath;
  bool appOpen = false;
  uint64_t bytesToApp = 0, bytesToDevice = 0, dropped = 0, deviceErrors = 0;
  std::string lastError;
  uint64_t held = 0;  // device bytes the port's DTR/RTS rule held back
};
bool parse_status_reply(const std::string& message, std::vector<Port>& out);

std::string json_string(const std::string& text);
std::string status_table(const ConfigReply& reply);
std::string status_json(const ConfigReply& reply);
std::string stats_table(const std::vector<Port>& ports);
std::string stats_json(const std::vector<Port>& ports);
// The counters in the Prometheus text format (node_exporter's textfile
// collector), with kolvane_up 1; kolvane_up 0 alone when `ports` is null
// (the dispatcher did not answer).
std::string stats_prometheus(const std::vector<Port>* ports);

}  // namespace kolvanectl
