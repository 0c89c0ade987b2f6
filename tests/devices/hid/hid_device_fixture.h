#pragma once
// A private root with the HID simulator and a log capture, for the tests of
// the HID devices: plug, feed input reports, collect output reports.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dispatcher/config/log.h"
#include "support/hidsim.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace hidtest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class HidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready()) << "hidsim did not start";
    log_set_level(LOG_LEVEL_DEBUG);
  }

  std::string dev(const std::string& node) const { return root_ / ("dev/" + node); }

  // Plugs a device and returns its dev/ path.
  std::string plug(const std::string& kindAndOptions) {
    std::string node = sim_.plug(kindAndOptions);
    EXPECT_FALSE(node.empty()) << "plug " << kindAndOptions;
    return dev(node);
  }

  // Sends a command that must succeed.
  std::string ok(const std::string& line) {
    std::string reply = sim_.command(line);
    EXPECT_EQ(reply.rfind("OK", 0), 0u) << line << " -> " << reply;
    return reply;
  }

  // The output reports written to `node` since the last call, ID byte first.
  std::vector<Bytes> outputs(const std::string& node = "hidraw0") {
    std::istringstream in(ok("outputs " + node));
    std::string word;
    size_t count = 0;
    in >> word >> count;
    std::vector<Bytes> out;
    while (in >> word) out.push_back(unhex(word));
    EXPECT_EQ(out.size(), count);
    return out;
  }

  // A field of `state NODE` ("polls", "dtr", ...).
  std::string state(const std::string& field, const std::string& node = "hidraw0") {
    std::string reply = sim_.command("state " + node);
    size_t at = reply.find(" " + field + "=");
    if (at == std::string::npos) return {};
    at += field.size() + 2;
    return reply.substr(at, reply.find(' ', at) - at);
  }

  // True once a file of `node` waits in poll().
  bool waitingInPoll(const std::string& node = "hidraw0") {
    return testutil::wait_until([&] { return state("polls", node) == "1"; });
  }

  testutil::TempRoot root_;
  testutil::LogCapture log_{root_};
  testutil::HidSim sim_{root_.path()};
};

}  // namespace hidtest
