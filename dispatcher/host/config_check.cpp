#include "dispatcher/host/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/pluginhost/devplugin.h"
#include "platform/shared_library.h"

namespace {

constexpr const char* kTranslatorSection = "translator";

const std::vector<std::string_view> kServiceKeys = {
    "logfile",  "log_level", "max_log_size",   "logoptions", "dev_type",   "priority", "delete_vcom_on_shutdown",
    "vsp_timer", "cte_mode", "pci_compliance", "hid_vid",    "passphrase", "passphrase_file"};

const std::vector<std::string_view> kDeviceKeys = {
    "hid_vid",       "hid_pid",       "hid_product_name", "hid_serial_num", "hid_order",   "create_always",
    "composite",     "serial",        "serial_settings",  "server",         "hardware",    "settings",
    "translator",    "plugin",        "plugin_args",      "init_cts",       "cts_state",   "keep_dsr",
    "keep_cts",      "dev_rts_state", "dev_dtr_state",    "UA_SPECIAL",     "UA_KEYBOARD", "raw_mode",
    "signal_timer",  "cte_mode",      "passphrase",       "passphrase_file"};

const char* const kPluginExports[] = {"onPortOpen", "onPortClose",  "onReadData",    "onWriteData", "FreeData",
                                      "PluginInit", "PluginUnload", "PluginVersion", "OnEvent"};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_device_section(std::string_view name) { return !name.empty() && name[0] >= '0' && name[0] <= '9'; }

// Edit distance without regard to case, for the nearest known name.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view nearest(std::string_view word, const std::vector<std::string_view>& known) {
  std::string_view best;
  size_t best_d = SIZE_MAX;
  for (std::string_view k : known)
    if (size_t d = distance(word, k); d < best_d) best = k, best_d = d;
  return best;
}

struct Finding {
  int line;  // 0: the file as a whole
  std::string text;
};

// Collects what the reader did line by line, then judges the values it kept.
class Checker : public ConfigReadObserver {
 public:
  void section(int line, std::string_view raw, const std::string& name, bool kept, bool again) override {
    if (name.empty()) {
      add(line, "section header \"[" + std::string(raw) + "]\" has no name: its lines are ignored");
    } else if (!kept) {
      add(line, "section [" + name + "] is not read: the section names pass the 1022-byte limit");
    } else if (again) {
      add(line, "section [" + text::trim(raw) + "] again: its lines join the section [" + name + "] of line " +
                    std::to_string(header_line_[name]));
    } else {
      header_line_[name] = line;
      if (name != kServiceSection && name != kTranslatorSection && !is_device_section(name)) {
        static const std::vector<std::string_view> sections = {kServiceSection, kTranslatorSection};
        add(line, "unknown section [" + name + "] (nearest known: [" + std::string(nearest(name, sections)) +
                      "]): nothing reads it; device sections are named by numbers");
      }
    }
  }

  void entry(int line, const std::string& section, std::string_view key, std::string_view value,
             bool stored) override {
    if (section.empty()) {
      add(line, "key \"" + std::string(key) + "\" before any section: ignored");
      return;
    }
    const std::string k(key);
    if (!stored) {
      add(line, "key \"" + k + "\" again in section [" + section + "]: ignored, the value of line " +
                    std::to_string(lines_[section + "*" + k]) + " holds");
      return;
    }
    lines_[section + "*" + k] = line;
    entries_.push_back({line, section, k, std::string(value)});
  }

  void cut(int line, const std::string& section) override {
    add(line, "section [" + section + "] passes the 1022-byte limit here: this line and the rest of the section are ignored");
  }

  void no_key(int line, std::string_view text) override {
    add(line, "line \"" + std::string(text.substr(0, 40)) + "\" has no key=value: ignored");
  }

  // Judges the configuration `cfg` read with this observer.
  void judge(const c_config& cfg) {
    if (!cfg.has_section(kServiceSection)) add(0, "no section [kolvane]: every global setting takes its default");
    for (const Entry& e : entries_) judge_entry(cfg, e);
    judge_ports(cfg);
  }

  std::vector<Finding> findings() {
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return findings_;
  }

 private:
  struct Entry {
    int line;
    std::string section, key, value;
  };

  void add(int line, std::string text) { findings_.push_back({line, std::move(text)}); }

  int line_of(const std::string& section, const std::string& key) const {
    auto it = lines_.find(section + "*" + key);
    return it == lines_.end() ? 0 : it->second;
  }

  void judge_entry(const c_config& cfg, const Entry& e) {
    const std::string& s = e.section;
    if (s == kServiceSection) {
      if (all_digits(e.key) || e.key.find("filter_log_") != std::string::npos) return;
      if (!known(e, kServiceKeys)) return;
      judge_service_value(e);
    } else if (s == kTranslatorSection) {
      if (text::to_lower(e.key) != "subst") {
        add(e.line, "unknown key \"" + e.key + "\" in section [translator]; its rules are keys named \"subst\"");
      } else if (e.value.find('/') == std::string::npos) {
        add(e.line, "rule \"" + e.value + "\" has no \"/\" between source and target: it is not used");
      }
    } else if (is_device_section(s)) {
      if (!known(e, kDeviceKeys)) return;
      judge_device_value(cfg, e);
    }
  }

  // False (and a finding) when the key is not one the service reads here.
  bool known(const Entry& e, const std::vector<std::string_view>& keys) {
    if (std::find(keys.begin(), keys.end(), e.key) != keys.end()) return true;
    const std::string_view near = nearest(e.key, keys);
    std::string why = text::to_lower(near) == text::to_lower(e.key) ? " (keys are case-sensitive)" : "";
    add(e.line, "unknown key \"" + e.key + "\" in section [" + e.section + "]; nearest known key: \"" +
                    std::string(near) + "\"" + why);
    return false;
  }

  void judge_service_value(const Entry& e) {
    const std::string& k = e.key;
    if (k == "log_level") scanned(e, 3, 0, 5);
    else if (k == "max_log_size") scanned(e, 0, 0, INT32_MAX);
    else if (k == "vsp_timer") whole(e, 0, 60000);
    else if (k == "pci_compliance") whole(e, 0, 3);
    else if (k == "delete_vcom_on_shutdown" || k == "cte_mode") boolean(e);
    else if (k == "dev_type") choice(e, {"usbserial", "usbkeyboard"}, "usbserial");
    else if (k == "priority") choice(e, {"high", "idle", "realtime"}, "realtime");
    else if (k == "logoptions") {
      for (const std::string& item : text::split(e.value, ','))
        if (const std::string low = text::to_lower(item); low != "flush" && low != "force_close")
          add(e.line, "logoptions item \"" + item + "\" is neither flush nor force_close: ignored");
    } else if (k == "hid_vid") {
      device_id(e, e.value);
    } else if (k == "passphrase" || k == "passphrase_file") {
      passphrase(e);
    }
  }

  void judge_device_value(const c_config& cfg, const Entry& e) {
    const std::string& k = e.key;
    if (k == "hid_vid" || k == "hid_pid") {
      for (const std::string& item : text::split(e.value, '|'))
        if (!item.empty()) device_id(e, item);
      if (k == "hid_pid") {
        const size_t vids = text::split(cfg.get_string(e.section, "hid_vid"), '|').size();
        const size_t pids = text::split(e.value, '|').size();
        if (line_of(e.section, "hid_vid") != 0 && vids != pids)
          add(e.line, "hid_pid lists " + std::to_string(pids) + " IDs but hid_vid " + std::to_string(vids) +
                          ": they pair by position");
      }
    } else if (k == "init_cts" || k == "cts_state" || k == "UA_SPECIAL" || k == "UA_KEYBOARD" || k == "raw_mode") {
      exact(e, {}, "off");
    } else if (k == "keep_dsr") {
      exact(e, {"cts", "device"}, "0");
    } else if (k == "keep_cts") {
      exact(e, {"device"}, "0");
    } else if (k == "dev_rts_state" || k == "dev_dtr_state") {
      const std::string low = text::to_lower(e.value);
      if (low != "on" && low != "off" && e.value != "1" && e.value != "0" && !(k == "dev_rts_state" && low == "dtr"))
        add(e.line, k + "=" + e.value + " is not one of on, off" + (k == "dev_rts_state" ? ", dtr" : "") +
                        ", 1, 0: the line follows the virtual port");
    } else if (k == "create_always" || k == "cte_mode") {
      boolean(e);
    } else if (k == "signal_timer") {
      whole(e, 0, 3600000);
    } else if (k == "hid_order") {
      whole(e, 0, INT32_MAX);
    } else if (k == "translator") {
      choice(e, {"none", "sita", "arinc"}, "none");
    } else if (k == "hardware") {
      choice(e, {"newland_bg", "xenon_bg"}, "the HID-serial adapter");
    } else if (k == "plugin") {
      plugin(e);
    } else if (k == "passphrase" || k == "passphrase_file") {
      passphrase(e);
    }
  }

  // Read like sscanf("%d"): a leading number counts, the rest is dropped.
  void scanned(const Entry& e, int def, long lo, long hi) {
    int32_t v = 0;
    if (!text::scan_int(e.value, v)) {
      add(e.line, e.key + "=" + e.value + " is not a number: the default " + std::to_string(def) + " holds");
      return;
    }
    number(e, v, lo, hi);
  }

  // Read like atoi: no number reads as 0.
  void whole(const Entry& e, long lo, long hi) { number(e, text::atoi(e.value), lo, hi); }

  void number(const Entry& e, int32_t v, long lo, long hi) {
    const std::string t = text::trim(e.value);
    const bool plain = all_digits(t) || (t.size() > 1 && (t[0] == '-' || t[0] == '+') && all_digits(t.substr(1)));
    if (!plain) {
      add(e.line, e.key + "=" + e.value + " is read as " + std::to_string(v));
    } else if (v < lo || v > hi) {
      add(e.line, e.key + "=" + e.value + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    }
  }

  void boolean(const Entry& e) {
    const std::string low = text::to_lower(e.value);
    if (low != "on" && low != "off" && low != "true" && low != "false" && e.value != "1" && e.value != "0")
      add(e.line, e.key + "=" + e.value + " is not one of on, off, true, false, 1, 0: the default holds");
  }

  // Exact on/off: only ON, on, 1, OFF, off, 0, plus lower-cased extra words.
  void exact(const Entry& e, const std::vector<std::string_view>& words, const char* def) {
    static const std::set<std::string> exact_words = {"ON", "on", "1", "OFF", "off", "0"};
    if (exact_words.count(e.value)) return;
    const std::string low = text::to_lower(e.value);
    std::string list = "ON, on, 1, OFF, off, 0";
    for (std::string_view w : words) {
      if (low == w) return;
      list += ", " + std::string(w);
    }
    add(e.line, e.key + "=" + e.value + " is not read as on or off (only " + list + " count): the default (" +
                    def + ") holds");
  }

  void choice(const Entry& e, const std::vector<std::string_view>& words, const std::string& def) {
    if (e.value.empty()) return;
    const std::string low = text::to_lower(e.value);
    std::string list;
    for (std::string_view w : words) {
      if (low == w) return;
      list += (list.empty() ? "" : ", ") + std::string(w);
    }
    add(e.line, e.key + "=" + e.value + " is not one of " + list + ": " + def + " is used");
  }

  void device_id(const Entry& e, const std::string& item) {
    const uint32_t v = text::parse_match_number(item);
    const bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
    const bool clean = hex ? std::all_of(item.begin() + 2, item.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })
                           : all_digits(item);
    char shown[16];
    std::snprintf(shown, sizeof shown, "0x%04x", v & 0xFFFF);
    if (item.size() <= 2)
      add(e.line, e.key + " ID \"" + item + "\" has fewer than three characters and reads as 0 (write 0x" + item + ")");
    else if (!clean)
      add(e.line, e.key + " ID \"" + item + "\" is read as " + shown);
    else if (v > 0xFFFF)
      add(e.line, e.key + " ID \"" + item + "\" does not fit 16 bits and is read as " + shown);
  }

  void plugin(const Entry& e) {
    const std::string file = find_plugin_file(text::trim(e.value));
    platform::SharedLibrary library;
    if (library.open(file) != 0) {
      add(e.line, "plug-in \"" + e.value + "\" cannot be loaded: " + library.error_text());
      return;
    }
    for (const char* name : kPluginExports)
      if (!library.symbol(name)) {
        add(e.line, "plug-in \"" + e.value + "\" lacks the export \"" + name + "\": it is not used");
        return;
      }
  }

  void passphrase(const Entry& e) {
    if (e.key == "passphrase") {
      if (line_of(e.section, "passphrase_file") == 0)
        add(e.line, "inline passphrase in section [" + e.section +
                        "]: move it to a file named by passphrase_file, readable by root only (chmod 600)");
      return;
    }
    const std::string path = text::trim(e.value);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 ? ::lstat(path.c_str(), &st) != 0 : ::fstat(fd, &st) != 0) {
      add(e.line, "passphrase_file \"" + path + "\" cannot be read: " + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      add(e.line, "passphrase_file \"" + path + "\" is not a regular file");
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      add(e.line, "passphrase_file \"" + path + "\" is readable by group or others (mode " + mode +
                      "): chmod 600");
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      add(e.line, "passphrase_file \"" + path + "\" is owned by uid " + std::to_string(st.st_uid) + ", not by root");
    }
    if (fd >= 0) ::close(fd);
  }

  // Port lists of the service section against the device sections.
  void judge_ports(const c_config& cfg) {
    std::set<std::string> composite_lists;  // port lists used as composite members
    for (const std::string& s : cfg.section_names()) {
      if (!is_device_section(s)) continue;
      for (const std::string& item : text::split(cfg.get_string(s, "composite"), ',')) {
        const std::string t = text::trim(item);
        size_t n = 0;
        while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
        if (n) composite_lists.insert(t.substr(0, n));
      }
    }
    for (const auto& [key, value] : cfg.get_section(kServiceSection)) {
      if (!all_digits(key) || cfg.has_section(key) || composite_lists.count(key)) continue;
      add(line_of(kServiceSection, key), "port list " + key + "=" + value + " names no section [" + key +
                                             "]: these ports are not created");
    }
    std::map<std::string, int> served;  // upper-cased port name -> line of its first port list
    for (const std::string& s : cfg.section_names()) {
      if (!is_device_section(s)) continue;
      if (!all_digits(s))
        add(header_line_[s], "device section [" + s + "]: its number is read as " + std::to_string(text::atoi(s)));
      const int line = line_of(kServiceSection, s);
      if (line == 0) {
        add(header_line_[s], "device section [" + s + "] has no port list " + s + "= in [kolvane]: it gets no port");
        continue;
      }
      for (const std::string& name : split_port_names(cfg.get_string(kServiceSection, s))) {
        const std::string low = text::to_lower(name);
        if (low.find("com") == std::string::npos && low.find("pipe") == std::string::npos)
          add(line, "port \"" + name + "\" is neither a COM port (a name with \"com\") nor a pipe (a name with "
                    "\"pipe\"): the ports of section [" + s + "] are not created");
        auto [it, fresh] = served.emplace(text::to_upper(text::trim(name)), line);
        if (!fresh)
          add(line, "port " + name + " is served twice: already by the port list of line " +
                        std::to_string(it->second));
      }
    }
  }

  std::vector<Finding> findings_;
  std::vector<Entry> entries_;                  // stored key lines in file order
  std::map<std::string, int> lines_;            // "section*key" -> line of the stored value
  std::map<std::string, int> header_line_;      // section -> line of its first header
};

}  // namespace

int config_check(const std::string& path, FILE* out) {
  Checker checker;
  c_config cfg;
  cfg.read(path, &checker);
  if (int err = cfg.read_error()) {
    std::fprintf(out, "%s: cannot be read: %s\n", cfg.path().c_str(), std::strerror(err));
    return kCheckUnreadable;
  }
  checker.judge(cfg);
  const std::vector<Finding> findings = checker.findings();
  for (const Finding& f : findings) {
    if (f.line > 0) std::fprintf(out, "%s:%d: %s\n", cfg.path().c_str(), f.line, f.text.c_str());
    else std::fprintf(out, "%s: %s\n", cfg.path().c_str(), f.text.c_str());
  }
  if (findings.empty()) {
    std::fprintf(out, "%s: no problems found\n", cfg.path().c_str());
    return kCheckClean;
  }
  std::fprintf(out, "%s: %zu problem%s found\n", cfg.path().c_str(), findings.size(), findings.size() == 1 ? "" : "s");
  return kCheckProblems;
}
