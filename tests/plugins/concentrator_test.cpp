// Ombrix through its exports: every device block is copied to "out_port"
// and continues unchanged; the application's data is not touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/fake_host.h"
#include "support/test_util.h"

namespace {

using testutil::Delivery;
using testutil::FakeHost;

const std::string kOmbrix = std::string(KOLVANE_BIN_DIR) + "/ombrix.so";

TEST(Concentrator, CopiesDeviceBlocksToTheOutPort) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kOmbrix);
  ASSERT_TRUE(plugin.ok());
  // The list of deliveries is static and outlives a test, so leftovers have to go before the
  // plug-in runs.
  FakeHost::take();
  void* com1 = nullptr;
  void* com2 = nullptr;
  plugin.init("out_port=COM9", &com1, FakeHost::table());
  plugin.init("out_port=COM9", &com2, FakeHost::table());
  // The explicit length keeps the zero byte in the middle; a copy made as a C string would end
  // after "a".
  const std::string block("a\0b", 3);
  EXPECT_EQ(plugin.pass_read("COM1", com1, block), block);
  EXPECT_EQ(plugin.pass_read("COM2", com2, "second"), "second");
  char* out = nullptr;
  int out_size = 0;
  plugin.write("COM1", com1, "cmd", 3, &out, &out_size);
  // Null with size 0 is how a plug-in says that the block continues unchanged.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0);
  // Both handles deliver to the same port in the order of the calls, and the write of "cmd" adds
  // no entry.
  EXPECT_EQ(FakeHost::take(), (std::vector<Delivery>{{"virtual", "COM9", block}, {"virtual", "COM9", "second"}}));
  plugin.unload(com1);
  plugin.unload(com2);
}

// The misspelt key leaves out_port unset. The device block still passes, and its copy goes to a
// port with an empty name.
TEST(Concentrator, MissingOutPortIsLogged) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kOmbrix);
  ASSERT_TRUE(plugin.ok());
  FakeHost::take();
  void* handle = nullptr;
  plugin.init("log_file=ombrix.log;out_prt=COM9", &handle, FakeHost::table());
  EXPECT_EQ(plugin.pass_read("COM1", handle, "x"), "x");
  plugin.unload(handle);
  // One entry in total: the complaints about the arguments go to the plug-in's own log file, not
  // through the host's log callback.
  EXPECT_EQ(FakeHost::take(), (std::vector<Delivery>{{"virtual", "", "x"}}));
  const std::string log = testutil::read_file(root / "ombrix.log");
  EXPECT_NE(log.find("] plugin_args: unknown key \"out_prt\" is ignored\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] out_port is not set: the copies go to a port without a name and the host rejects them\n"),
            std::string::npos)
      << log;
}

}  // namespace
