#pragma once
// Sends the dispatcher log into a file of a private KOLVANE_ROOT for the
// lifetime of the object, and reads it back.
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "support/test_util.h"

namespace testutil {

class LogCapture {
 public:
  // A root of its own; lines up to `level` are written.
  explicit LogCapture(int level = LOG_LEVEL_DEBUG) : own_(std::in_place), root_(*own_) { setup(level); }
  // The log file goes into `root`; the level stays at its default.
  explicit LogCapture(const TempRoot& root) : root_(root) { setup(-1); }
  ~LogCapture() {
    log_reset_for_tests();
    config().read(root_ / "absent.ini");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    log_close();
    return read_file(file_);
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  // Forgets what was written so far.
  void clear() {
    log_close();
    write_file(file_, "");
  }

  // The message of every line (what follows the time stamp and "LEVEL :").
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string all = text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      // "[mm/dd/yyyy hh:mm:ss.mmm] LEVEL :message", the level name six wide.
      size_t bracket = line.find("] ");
      if (bracket != std::string::npos && line.size() >= bracket + 9) out.push_back(line.substr(bracket + 9));
      pos = end + 1;
    }
    return out;
  }
  // A line with exactly this message was written.
  bool has_line(const std::string& message) const {
    for (const auto& m : messages())
      if (m == message) return true;
    return false;
  }

 private:
  void setup(int level) {
    log_reset_for_tests();
    file_ = root_ / "kolvane.log";
    write_file(root_ / "capture.ini", "[kolvane]\nlogfile=" + file_ + "\n");
    config().read(root_ / "capture.ini");
    if (level >= 0) log_set_level(level);
  }

  std::optional<TempRoot> own_;
  const TempRoot& root_;
  std::string file_;
};

}  // namespace testutil
