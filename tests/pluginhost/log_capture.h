#pragma once
// Sends the dispatcher log into a file of a private KOLVANE_ROOT for the
// lifetime of the object, and reads it back.
#include <string>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "support/test_util.h"

namespace testutil {

class LogCapture {
 public:
  explicit LogCapture(const TempRoot& root) : root_(root), file_(root / "kolvane.log") {
    log_reset_for_tests();
    write_file(root / "capture.ini", "[kolvane]\nlogfile=" + file_ + "\n");
    config().read(root / "capture.ini");
  }
  ~LogCapture() {
    log_reset_for_tests();
    config().read(root_ / "absent.ini");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() {
    log_close();
    return read_file(file_);
  }
  bool contains(const std::string& part) { return text().find(part) != std::string::npos; }
  // Forgets what was written so far.
  void clear() {
    log_close();
    write_file(file_, "");
  }

 private:
  const TempRoot& root_;
  std::string file_;
};

}  // namespace testutil
