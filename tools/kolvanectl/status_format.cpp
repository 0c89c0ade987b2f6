#include "status_format.h"

#include <cstdio>
#include <sstream>

namespace kolvanectl {
namespace {

// Takes a field of fixed width and cuts it at the first NUL: "COM3" padded with two NULs gives
// "COM3". A field that fills its whole width needs no NUL. The offset must lie within the string,
// or substr throws; the length check in parse_config_reply ensures that.
std::string fixed_text(const std::string& s, size_t at, size_t width) {
  std::string t = s.substr(at, width);
  size_t nul = t.find('\0');
  return nul == std::string::npos ? t : t.substr(0, nul);
}

// Keeps empty fields, so the number of parts is one more than the number of separators, and an
// empty line gives one empty part. The status parser counts on this when the last error is empty.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Adds at least one space even when the text is too long for its column, so neighbouring columns
// never run together, though the row then shifts right.
std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' '); }

}  // namespace

// The layout is four version bytes, a 32-bit little-endian count, then 107 bytes per worker: 6 for
// the name, 100 for the device path and 1 for the running flag. On a false return the output is
// untouched.
bool parse_config_reply(const std::string& m, ConfigReply& out) {
  if (m.size() < 8) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(m.data());
  // The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would
  // not fit in an int.
  uint32_t count = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
  // The size must match exactly, so two workers need 8 + 214 = 222 bytes. The 64-bit product keeps
  // a huge count from wrapping round to a small size that happens to match.
  if (m.size() != 8 + 107ull * count) return false;
  out.version = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]);
  out.workers.clear();
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 8 + 107 * i;
    out.workers.push_back({fixed_text(m, at, 6), fixed_text(m, at + 6, 100), m[at + 106] != 0});
  }
  return true;
}

bool parse_status_reply(const std::string& m, std::vector<Port>& out) {
  std::istringstream in(m);
  std::string line;
  if (!std::getline(in, line) || line != "KOLVANE-STATUS 1") return false;
  out.clear();
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line, '\t');
    // Fields after the twelfth are for later versions.
    if (f.size() < 12) return false;
    Port p;
    p.port = f[0];
    p.kind = f[1];
    p.worker = f[2];
    p.workerRunning = f[3] == "1";
    p.devicePath = f[4];
    p.appOpen = f[5] == "1";
    try {
      p.bytesToApp = std::stoull(f[6]);
      p.bytesToDevice = std::stoull(f[7]);
      p.dropped = std::stoull(f[8]);
      p.deviceErrors = std::stoull(f[9]);
      p.held = std::stoull(f[11]);
    } catch (const std::exception&) {
      return false;
    }
    p.lastError = f[10];
    out.push_back(std::move(p));
  }
  return true;
}

// Returns the text with its surrounding quotes, so callers insert it as a complete JSON value.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  // As a signed char, a byte from 0x80 up would be negative and would be printed with extra
  // leading digits by the format below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes outside ASCII are shown by code so the output stays valid JSON.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string status_table(const ConfigReply& r) {
  std::string out = "kolvane " + r.version + ", " + std::to_string(r.workers.size()) + " port(s)\n";
  out += pad("PORT", 8) + pad("STATE", 9) + "DEVICE\n";
  for (const auto& w : r.workers) out += pad(w.name, 8) + pad(w.running ? "running" : "stopped", 9) + w.devicePath + "\n";
  return out;
}

std::string status_json(const ConfigReply& r) {
  std::string out = "{\"version\": " + json_string(r.version) + ", \"ports\": [";
  for (size_t i = 0; i < r.workers.size(); ++i) {
    const Worker& w = r.workers[i];
    out += std::string(i ? ", " : "") + "{\"name\": " + json_string(w.name) + ", \"device\": " +
           json_string(w.devicePath) + ", \"running\": " + (w.running ? "true" : "false") + "}";
  }
  return out + "]}\n";
}

std::string stats_table(const std::vector<Port>& ports) {
  std::string out = pad("PORT", 10) + pad("KIND", 5) + pad("WORKER", 9) + pad("APP", 7) + pad("TO-APP", 12) +
                    pad("TO-DEVICE", 12) + pad("DROPPED", 10) + pad("HELD", 10) + pad("DEV-ERR", 9) + "LAST ERROR\n";
  for (const auto& p : ports)
    out += pad(p.port, 10) + pad(p.kind, 5) + pad(p.workerRunning ? "running" : "stopped", 9) +
           pad(p.appOpen ? "open" : "closed", 7) + pad(std::to_string(p.bytesToApp), 12) +
           pad(std::to_string(p.bytesToDevice), 12) + pad(std::to_string(p.dropped), 10) +
           pad(std::to_string(p.held), 10) + pad(std::to_string(p.deviceErrors), 9) + p.lastError + "\n";
  return out;
}

std::string stats_json(const std::vector<Port>& ports) {
  std::string out = "{\"ports\": [";
  for (size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    out += std::string(i ? ", " : "") + "{\"port\": " + json_string(p.port) + ", \"kind\": " + json_string(p.kind) +
           ", \"worker\": " + json_string(p.worker) + ", \"running\": " + (p.workerRunning ? "true" : "false") +
           ", \"device\": " + json_string(p.devicePath) + ", \"app_open\": " + (p.appOpen ? "true" : "false") +
           ", \"bytes_to_app\": " + std::to_string(p.bytesToApp) + ", \"bytes_to_device\": " +
           std::to_string(p.bytesToDevice) + ", \"dropped\": " + std::to_string(p.dropped) + ", \"held\": " + std::to_string(p.held) +
           ", \"device_errors\": " + std::to_string(p.deviceErrors) + ", \"last_error\": " + json_string(p.lastError) +
           "}";
  }
  return out + "]}\n";
}

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string stats_prometheus(const std::vector<Port>* ports) {
  std::string out =
      "# HELP kolvane_up Whether the dispatcher answered on its status socket.\n"
      "# TYPE kolvane_up gauge\n";
  out += std::string("kolvane_up ") + (ports ? "1" : "0") + "\n";
  if (!ports) return out;
  struct Metric {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const Port&);
  };
  static const Metric metrics[] = {
      {"kolvane_port_bytes_to_app_total", "counter", "Device bytes handed to the application side of the port.",
       [](const Port& p) { return p.bytesToApp; }},
      {"kolvane_port_bytes_to_device_total", "counter", "Application bytes written to the device.",
       [](const Port& p) { return p.bytesToDevice; }},
      {"kolvane_port_dropped_bytes_total", "counter", "Device bytes the application side did not take, and application bytes a stopping port no longer wrote to the device.",
       [](const Port& p) { return p.dropped; }},
      {"kolvane_port_held_bytes_total", "counter",
       "Device bytes discarded because the application's DTR or RTS was off (cte_mode off).",
       [](const Port& p) { return p.held; }},
      {"kolvane_port_device_errors_total", "counter", "Failed device reads.",
       [](const Port& p) { return p.deviceErrors; }},
      {"kolvane_port_app_open", "gauge", "1 while an application holds the port open.",
       [](const Port& p) { return static_cast<uint64_t>(p.appOpen); }},
      {"kolvane_port_worker_running", "gauge", "1 while the port's device is open and served.",
       [](const Port& p) { return static_cast<uint64_t>(p.workerRunning); }},
  };
  for (const Metric& m : metrics) {
    out += std::string("# HELP ") + m.name + " " + m.help + "\n# TYPE " + m.name + " " + m.type + "\n";
    for (const Port& p : *ports)
      out += std::string(m.name) + "{port=\"" + label(p.port) + "\",kind=\"" + label(p.kind) + "\"} " +
             std::to_string(m.value(p)) + "\n";
  }
  return out;
}

}  // namespace kolvanectl
