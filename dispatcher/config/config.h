#pragma once
// The dispatcher's one configuration object: an INI-style file loaded once at
// start-up and only read afterwards (so lookups take no lock).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the reader did with each line, for the configuration check: the
// service reads with no observer and never pays for it.
class ConfigReadObserver {
 public:
  virtual ~ConfigReadObserver() = default;
  // A section header. `name` is the name as read; `raw` the text between the
  // brackets. `kept` false: the name buffer was full and the section is not read.
  // `again` true: the header continues an earlier section of that name.
  virtual void section(int line, std::string_view raw, const std::string& name, bool kept, bool again) = 0;
  // A key line of `section` (empty: before any section, ignored). `stored`
  // false: an earlier line of the same key wins.
  virtual void entry(int line, const std::string& section, std::string_view key, std::string_view value,
                     bool stored) = 0;
  // A line of `section` past the section buffer's end: it and the rest of
  // the section are not read.
  virtual void cut(int line, const std::string& section) = 0;
  // A line that is neither a header, a comment nor a key line.
  virtual void no_key(int line, std::string_view text) = 0;
};

class c_config {
 public:
  virtual ~c_config() = default;

  // Loads the file found for `path` (see config.cpp for the location rule).
  // A missing or unreadable file reads as an empty one. Returns 0.
  int read(const std::string& path);
  // The same, telling `observer` about every line read (may be null).
  int read(const std::string& path, ConfigReadObserver* observer);
  // Loads `data` as the contents of a configuration file (the path stays).
  void read_text(std::string_view data);
  // Clears and reads again from the stored path when it is not empty.
  void reload();

  int get(const std::string& section, const std::string& key, std::string& out) const;
  std::string get_string(const std::string& section, const std::string& key) const;
  int get_int(const std::string& section, const std::string& key) const;
  bool get_bool(const std::string& section, const std::string& key, bool def) const;

  const std::vector<std::string>& section_names() const { return sections_; }
  bool has_section(const std::string& name) const;
  // (key, value) pairs of a section in ascending byte order of the key.
  std::vector<std::pair<std::string, std::string>> get_section(const std::string& name) const;

  // The file path actually used.
  const std::string& path() const { return path_; }
  // Why the last read() found no file to read (an errno value; EINVAL for
  // something that is not a regular file), 0 when it read one.
  int read_error() const { return read_error_; }

 private:
  std::map<std::string, std::string> values_;  // "section*key" -> value
  std::vector<std::string> sections_;          // in file order
  std::string path_;                           // file path actually used
  std::string arg_;                            // path as given to read()
  int read_error_ = 0;                         // errno of the last read(), 0: read
};

// The process-wide configuration.
c_config& config();

// Name of the service section.
inline constexpr const char* kServiceSection = "kolvane";
