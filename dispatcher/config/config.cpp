#include "dispatcher/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dispatcher/config/text.h"
#include "platform/paths.h"

namespace {

// The profile reader hands sections and section names over in buffers of this
// size (entries NUL-separated, a final extra NUL); what does not fit is lost.
// That limit is part of this system's file format.
constexpr size_t kProfileBuffer = 1024;
// Usable bytes of such a buffer: the reader keeps two bytes for terminators.
constexpr size_t kProfileUsable = kProfileBuffer - 2;
// A configuration file is small; refuse to slurp endless or huge inputs.
constexpr size_t kMaxFileBytes = 8u << 20;

struct RawSection {
  std::string name;
  std::vector<std::string> lines;  // trimmed, non-empty, in file order
};

bool read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= kMaxFileBytes) {
      out.resize(kMaxFileBytes);
      break;
    }
  }
  ::close(fd);
  return true;
}

// Splits the file into sections the way the profile reader sees them: section
// names are the first occurrence of each (names compare without regard to
// case there, and a repeated header continues the earlier section).
std::vector<RawSection> parse_profile(const std::string& data) {
  std::vector<RawSection> sections;
  RawSection* current = nullptr;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) eol = data.size();
    std::string line = text::trim(std::string_view(data).substr(pos, eol - pos));
    pos = eol + 1;
    while (!line.empty() && line.back() == '\r') line = text::trim(line.substr(0, line.size() - 1));
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string name = text::trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      current = nullptr;
      for (auto& s : sections)
        if (text::to_lower(s.name) == text::to_lower(name)) current = &s;
      if (!current) {
        sections.push_back(RawSection{name, {}});
        current = &sections.back();
      }
      continue;
    }
    if (line.front() == ';') continue;  // profile comment
    if (current) current->lines.push_back(line);
  }
  return sections;
}

}  // namespace

int c_config::read(const std::string& path) {
  arg_ = path;
  std::string p = path;
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);

  // A bare file name is looked for next to the running program first;
  // otherwise the argument is used exactly as it was given.
  path_ = path;
  if (!p.empty() && p.find('/') == std::string::npos) {
    std::string beside = platform::self_exe_dir() + "/" + p;
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) path_ = beside;
  } else if (!p.empty()) {
    path_ = p;
  }

  values_.clear();
  sections_.clear();
  std::string data;
  if (!read_whole_file(path_, data)) return 0;  // absent or unreadable: empty

  std::vector<RawSection> raw = parse_profile(data);

  size_t names_used = 0;
  for (const RawSection& section : raw) {
    if (section.name.empty()) continue;
    if (names_used + section.name.size() + 1 > kProfileUsable) break;
    names_used += section.name.size() + 1;
    sections_.push_back(section.name);

    size_t used = 0;
    for (const std::string& line : section.lines) {
      if (used + line.size() + 1 > kProfileUsable) break;
      used += line.size() + 1;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = text::trim(line.substr(0, eq));
      if (key.empty() || key.front() == '#') continue;
      values_.emplace(section.name + "*" + key, text::trim(line.substr(eq + 1)));  // first wins
    }
  }
  return 0;
}

void c_config::reload() {
  if (arg_.empty()) return;
  read(arg_);
}

int c_config::get(const std::string& section, const std::string& key, std::string& out) const {
  auto it = values_.find(section + "*" + key);
  if (it == values_.end()) return -1;
  out = it->second;
  return 0;
}

std::string c_config::get_string(const std::string& section, const std::string& key) const {
  std::string v;
  get(section, key, v);
  return v;
}

int c_config::get_int(const std::string& section, const std::string& key) const {
  std::string v;
  if (get(section, key, v) != 0) return 0;
  return text::atoi(v);
}

bool c_config::get_bool(const std::string& section, const std::string& key, bool def) const {
  std::string v;
  if (get(section, key, v) != 0) return def;
  std::string low = text::to_lower(v);
  if (low == "on" || low == "true" || v == "1") return true;
  if (low == "off" || low == "false" || v == "0") return false;
  return def;
}

bool c_config::has_section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s == name) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> c_config::get_section(const std::string& name) const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = name + "*";
  for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.emplace_back(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

c_config& config() {
  static c_config instance;
  return instance;
}
