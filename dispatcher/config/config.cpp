#include "dispatcher/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "dispatcher/config/text.h"
#include "platform/paths.h"

namespace {

// The profile reader hands sections and section names over in buffers of this
// size (entries NUL-separated, a final extra NUL); what does not fit is lost.
// That limit is part of this system's file format.
constexpr size_t kProfileBuffer = 1024;
// Usable bytes of such a buffer: the reader keeps two bytes for terminators.
constexpr size_t kProfileUsable = kProfileBuffer - 2;
// A configuration file is small; reading stops after this many bytes.
constexpr size_t kMaxFileBytes = 8u << 20;
// Bytes of one line that are looked at. Nothing longer than a profile buffer
// can be kept, so a longer line only needs to be known as too long.
constexpr size_t kLineKeep = 64u << 10;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Builds the map and the section list while the file streams past, keeping
// only what the profile reader's buffers would hold: memory stays bounded by
// the kept entries whatever the file's size, and every line costs one hash
// lookup at most.
class ProfileLoader {
 public:
  ProfileLoader(std::map<std::string, std::string>& values, std::vector<std::string>& sections,
                ConfigReadObserver* observer)
      : values_(values), sections_(sections), observer_(observer) {}

  // One line: blanks and tabs already skipped at its start; `too_long` when
  // its trimmed text is longer than `text` (which then holds its start).
  void line(std::string_view text, bool too_long, int number) {
    if (!too_long)
      while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;
    if (text.front() == '[') {
      header(text, too_long, number);
      return;
    }
    if (text.front() == ';') return;  // profile comment
    if (current_ < 0) {
      if (observer_ && !header_seen_) observe_outside(text, number);
      return;
    }
    Section& s = kept_[static_cast<size_t>(current_)];
    if (s.full) return;
    if (too_long || s.used + text.size() + 1 > kProfileUsable) {
      s.full = true;  // the section's buffer ends here
      if (observer_) observer_->cut(number, s.name);
      return;
    }
    s.used += text.size() + 1;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      if (observer_ && text.front() != '#') observer_->no_key(number, text);
      return;
    }
    std::string key = text::trim(text.substr(0, eq));
    if (key.empty() || key.front() == '#') {
      if (observer_ && key.empty()) observer_->no_key(number, text);
      return;
    }
    std::string value = text::trim(text.substr(eq + 1));
    const bool stored = values_.emplace(s.name + "*" + key, value).second;  // first wins
    if (observer_) observer_->entry(number, s.name, key, value, stored);
  }

 private:
  struct Section {
    std::string name;
    size_t used = 0;    // bytes of the section buffer taken
    bool full = false;  // a line did not fit: the rest is lost
  };

  // Section names compare without regard to case for the profile reader, so
  // a repeated header continues the earlier section.
  void header(std::string_view text, bool too_long, int number) {
    current_ = -1;
    header_seen_ = true;
    size_t close = text.find(']');
    const std::string_view raw = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close == std::string_view::npos && too_long) {
      names_full_ = true;  // a name this long never fits the name buffer
      if (observer_) observer_->section(number, raw, std::string(raw), false, false);
      return;
    }
    std::string name = text::trim(raw);
    if (name.empty()) {
      if (observer_) observer_->section(number, raw, name, false, false);
      return;
    }
    auto it = index_.find(text::to_lower(name));
    if (it != index_.end()) {
      current_ = static_cast<long>(it->second);
      if (observer_) observer_->section(number, raw, kept_[it->second].name, true, true);
      return;
    }
    if (names_full_ || names_used_ + name.size() + 1 > kProfileUsable) {
      names_full_ = true;  // this and every later new section is not read
      if (observer_) observer_->section(number, raw, name, false, false);
      return;
    }
    if (observer_) observer_->section(number, raw, name, true, false);
    names_used_ += name.size() + 1;
    index_.emplace(text::to_lower(name), kept_.size());
    current_ = static_cast<long>(kept_.size());
    sections_.push_back(name);
    kept_.push_back(Section{std::move(name)});
  }

  // A key line before the first header, which no section keeps.
  void observe_outside(std::string_view text, int number) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      if (text.front() != '#') observer_->no_key(number, text);
      return;
    }
    std::string key = text::trim(text.substr(0, eq));
    if (!key.empty() && key.front() != '#') observer_->entry(number, "", key, text::trim(text.substr(eq + 1)), false);
  }

  std::map<std::string, std::string>& values_;
  std::vector<std::string>& sections_;
  ConfigReadObserver* observer_;                     // null: nobody asks
  bool header_seen_ = false;                         // a section header came
  std::vector<Section> kept_;                        // sections listed, in file order
  std::unordered_map<std::string, size_t> index_;    // lower-cased name -> kept_ index
  size_t names_used_ = 0;                            // bytes of the name buffer taken
  bool names_full_ = false;                          // later new sections are not read
  long current_ = -1;                                // kept_ index of the lines' section; -1: dropped
};

// Splits a byte stream into lines for the loader, keeping at most kLineKeep
// bytes of each.
class LineSplitter {
 public:
  explicit LineSplitter(ProfileLoader& loader) : loader_(loader) { line_.reserve(256); }

  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        finish();
        continue;
      }
      if (!started_) {
        if (is_blank(c)) continue;
        started_ = true;
      }
      if (line_.size() < kLineKeep) line_ += c;
      else if (!is_blank(c) && c != '\r') too_long_ = true;
    }
  }
  // The last line, when the data did not end with a line feed.
  void end() {
    if (started_) finish();
  }

 private:
  void finish() {
    loader_.line(line_, too_long_, ++number_);
    line_.clear();
    started_ = too_long_ = false;
  }

  ProfileLoader& loader_;
  std::string line_;
  bool started_ = false;   // past the leading blanks
  bool too_long_ = false;  // text follows beyond kLineKeep
  int number_ = 0;         // lines finished so far
};

// Streams the regular file at `path` into `loader`; returns 0 or the errno
// that kept it from being read (EINVAL for something that is not a file).
int load_file(const std::string& path, ProfileLoader& loader) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err) {
    ::close(fd);
    return err;
  }
  LineSplitter lines(loader);
  char buf[65536];
  size_t total = 0;
  while (total < kMaxFileBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxFileBytes - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = total == 0 ? errno : 0;  // what was read so far stays
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    lines.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.end();
  ::close(fd);
  return err;
}

}  // namespace

int c_config::read(const std::string& path) { return read(path, nullptr); }

int c_config::read(const std::string& path, ConfigReadObserver* observer) {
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
  ProfileLoader loader(values_, sections_, observer);
  read_error_ = load_file(path_, loader);  // absent or unreadable: empty
  return 0;
}

void c_config::read_text(std::string_view data) {
  values_.clear();
  sections_.clear();
  read_error_ = 0;
  ProfileLoader loader(values_, sections_, nullptr);
  LineSplitter lines(loader);
  lines.feed(data.substr(0, kMaxFileBytes));
  lines.end();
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
