#pragma once
// Sends the dispatcher log into a file of a private KOLVANE_ROOT for the
// lifetime of the object, so tests can read the lines that were written.
#include <string>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "support/test_util.h"

namespace testutil {

class LogCapture {
 public:
  explicit LogCapture(int level = LOG_LEVEL_DEBUG) {
    log_reset_for_tests();
    log_path_ = root_ / "kolvane.log";
    write_file(root_ / "kolvane.ini", "[kolvane]\nlogfile=" + log_path_ + "\n");
    config().read(root_ / "kolvane.ini");
    log_set_level(level);
    log_options("flush");
  }
  ~LogCapture() {
    log_reset_for_tests();
    config().read(root_ / "absent.ini");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(log_path_); }

  // The messages of the lines written so far (after "LEVEL :" of each line).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string all = text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      // "[mm/dd/yyyy hh:mm:ss.mmm] LEVEL :message": the level name is six wide.
      size_t bracket = line.find("] ");
      if (bracket != std::string::npos && line.size() >= bracket + 9)
        out.push_back(line.substr(bracket + 9));
      pos = end + 1;
    }
    return out;
  }

  bool contains(const std::string& message) const {
    for (const auto& m : messages())
      if (m == message) return true;
    return false;
  }

 private:
  TempRoot root_;
  std::string log_path_;
};

}  // namespace testutil
