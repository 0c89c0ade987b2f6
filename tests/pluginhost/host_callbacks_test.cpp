// The host functions a plug-in calls, against a fake port table.
#include "dispatcher/pluginhost/host_callbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginhost/fakes.h"
#include "pluginhost/log_capture.h"
#include "support/test_util.h"

namespace {

using testutil::Post;

// The member order matters: log_ needs root_, and com5_ comes out of table_. Destruction runs
// backwards, so the table is unregistered first, and the log is reset while its directory still
// exists.
class HostCallbacks : public ::testing::Test {
 protected:
  testutil::TempRoot root_;
  testutil::LogCapture log_{root_};
  testutil::FakePortTable table_;
  testutil::FakePort& com5_ = table_.add("COM5");
};

TEST_F(HostCallbacks, TableHoldsTheThreeFunctionsInOrder) {
  const PluginHostCallbacks* host = pluginhost::host_callbacks();
  EXPECT_EQ(host->onVSerialWrite, &pluginhost::onVSerialWrite);
  EXPECT_EQ(host->onDeviceWrite, &pluginhost::onDeviceWrite);
  EXPECT_EQ(host->log, &pluginhost::onPluginLog);
}

// The array holds five bytes, but the sizes 4 and 3 decide what is sent: the first call includes
// the byte 02, the second stops after "abc", and the terminating zero is in neither.
TEST_F(HostCallbacks, BytesAreCopiedAndQueued) {
  char buffer[] = "abc\x02";
  EXPECT_EQ(pluginhost::onVSerialWrite("COM5", buffer, 4), 0);
  EXPECT_EQ(pluginhost::onDeviceWrite("COM5", buffer, 3), 0);
  buffer[0] = 'X';  // the plug-in may reuse its buffer at once
  EXPECT_EQ(com5_.posts(), (std::vector<Post>{{"virtual", "COM5", "abc\x02"}, {"device", "COM5", "abc"}}));
  // text() closes the log before it reads the file, so the lines written up to here are on disk.
  const std::string log = log_.text();
  EXPECT_NE(log.find("NOTIFY:onVSerialWrite(plugin[COM5]->COM5)\n0000000000: 61 62 63 02"), std::string::npos)
      << log;
  EXPECT_NE(log.find("NOTIFY:onDeviceWrite(plugin[COM5]->HID)\n0000000000: 61 62 63"), std::string::npos) << log;
}

// The lookup compares names exactly, so "com5" does not find COM5. The cast on the null entry is
// needed because a bare nullptr in the list would keep the loop from deducing one element type.
TEST_F(HostCallbacks, UnknownPortChangesNothing) {
  for (const char* port : {"COM6", "com5", "", static_cast<const char*>(nullptr)}) {
    pluginhost::onVSerialWrite(port, "x", 1);
    pluginhost::onDeviceWrite(port, "x", 1);
  }
  EXPECT_TRUE(com5_.posts().empty());
  const std::string log = log_.text();
  EXPECT_NE(log.find("ERROR :onVSerialWrite(plugin[COM6]->COM6): Unable to find port"), std::string::npos);
  EXPECT_NE(log.find("ERROR :onDeviceWrite(plugin[com5]->HID): Unable to find port"), std::string::npos);
  EXPECT_NE(log.find("ERROR :onDeviceWrite(plugin[]->HID): Unable to find port"), std::string::npos);
}

// A stopped port loses only the data meant for the device; data for the application's side is
// still posted.
TEST_F(HostCallbacks, DeviceDataOnlyWhileThePortRuns) {
  com5_.running_ = false;
  pluginhost::onDeviceWrite("COM5", "dev", 3);
  pluginhost::onVSerialWrite("COM5", "app", 3);
  EXPECT_EQ(com5_.posts(), (std::vector<Post>{{"virtual", "COM5", "app"}}));
}

// The 13 in the log is the value set in post_error_, and the 42 is the thread id that the fake
// port hands back even when it fails.
TEST_F(HostCallbacks, FailedPostsAreLogged) {
  com5_.post_error_ = 13;
  pluginhost::onDeviceWrite("COM5", "dev", 3);
  pluginhost::onVSerialWrite("COM5", "app", 3);
  const std::string log = log_.text();
  EXPECT_NE(log.find("ERROR :onDeviceWrite(plugin[COM5]->HID): PostThreadMessage for thread 42 failed, GLE=13"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR :onVSerialWrite(plugin[COM5]->COM5): PostThreadMessage for thread 42 failed, GLE=13"),
            std::string::npos)
      << log;
}

// A negative size is refused even with a valid pointer, and a null pointer is refused when the
// size is above zero. Null with size 0 is accepted and posts an empty block.
TEST_F(HostCallbacks, BadBuffersAreRefused) {
  pluginhost::onVSerialWrite("COM5", "abc", -1);
  pluginhost::onDeviceWrite("COM5", nullptr, 5);
  EXPECT_TRUE(com5_.posts().empty());
  pluginhost::onVSerialWrite("COM5", nullptr, 0);  // nothing to copy: an empty block
  EXPECT_EQ(com5_.posts(), (std::vector<Post>{{"virtual", "COM5", ""}}));
  const std::string log = log_.text();
  EXPECT_NE(log.find("ERROR :onVSerialWrite(plugin[COM5]->COM5): Invalid buffer (size -1)"), std::string::npos);
  EXPECT_NE(log.find("ERROR :onDeviceWrite(plugin[COM5]->HID): Invalid buffer (size 5)"), std::string::npos);
}

// com5_ still exists here and is merely out of reach, so its empty list shows that the callback
// kept no port from an earlier lookup.
TEST_F(HostCallbacks, NoTableMeansNoPort) {
  pluginhost::set_port_table(nullptr);
  pluginhost::onVSerialWrite("COM5", "x", 1);
  EXPECT_TRUE(com5_.posts().empty());
  EXPECT_TRUE(log_.contains("onVSerialWrite(plugin[COM5]->COM5): Unable to find port"));
  pluginhost::set_port_table(&table_);
}

// Level 77 lies above the set level 5 and is still written, under the name UNDEF. Control
// characters appear as their decimal codes in angle brackets, which keeps each message on one
// line, and a null text gives an empty message.
TEST_F(HostCallbacks, LogLinesCarryThePrefixAndLevel) {
  log_set_level(5);
  pluginhost::onPluginLog(0, "bad thing");
  pluginhost::onPluginLog(4, "detail\r\n");
  pluginhost::onPluginLog(77, "beyond");
  pluginhost::onPluginLog(1, nullptr);
  pluginhost::onPluginLog(1, std::string(3000, 'q').c_str());
  const std::string log = log_.text();
  EXPECT_NE(log.find("ERROR :PLG> bad thing\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG :PLG> detail<13><10>\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UNDEF :PLG> beyond\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SYSTEM:PLG> \n"), std::string::npos) << log;
  // The limit of 1023 characters includes the five of "PLG> ", so 1018 of the 3000 letters remain.
  // The line break right after them proves the cut.
  EXPECT_NE(log.find("SYSTEM:PLG> " + std::string(1023 - 5, 'q') + "\n"), std::string::npos);

  log_set_level(1);
  pluginhost::onPluginLog(3, "filtered");
  EXPECT_FALSE(log_.contains("filtered"));
}

}  // namespace
