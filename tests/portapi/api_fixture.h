#pragma once
// Shared by the libdravik tests: a private KOLVANE_ROOT with a fake driver
// daemon, the library's messages captured, and quick start-up settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dravik/vspapi.h>

#include "portapi/src/vspapi_internal.h"
#include "support/test_util.h"
#include "tests/portapi/fake_tuvaro.h"

namespace testutil {

class Messages {
 public:
  static void capture(const char* text) {
    std::lock_guard<std::mutex> lock(mu());
    list().push_back(text);
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mu());
    list().clear();
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu());
    return list();
  }
  static bool has(const std::string& text) {
    auto l = all();
    return std::find(l.begin(), l.end(), text) != l.end();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& list() {
    static std::vector<std::string> l;
    return l;
  }
};

// A daemon that can never be started: no tuvaro next to the program or on PATH.
inline dravik::internal::StartPolicy quick_policy(const TempRoot& root, int attempts = 3) {
  dravik::internal::StartPolicy p;
  p.attempts = attempts;
  p.period = std::chrono::milliseconds(10);
  p.program_dir = root / "nobin";
  return p;
}

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    std::filesystem::create_directories(root_ / "nobin");
    ::setenv("PATH", (root_ / "nobin").c_str(), 1);
    dravik::internal::set_start_policy(quick_policy(root_));
    cVspApiSetOnMessageCallback(&Messages::capture);
    Messages::clear();
  }
  ~ApiTest() override { dravik::internal::set_start_policy({}); }

  TempRoot root_;
  std::unique_ptr<FakeTuvaro> fake_ = std::make_unique<FakeTuvaro>();
};

}  // namespace testutil
