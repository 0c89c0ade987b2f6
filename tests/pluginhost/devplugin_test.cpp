// The plug-in loader: version query, set-up with its messages, forwarding
// with the buffer rules, unload, file lookup and the per-instance lock.
#include "dispatcher/pluginhost/devplugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "pluginhost/fakes.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using testutil::bin_path;

// Common ground for all tests here: a temporary root, the captured log, a view into the test
// plug-in and a table of fake ports. The log is built from the root, so root_ has to come first.
class DevPluginTest : public ::testing::Test {
 protected:
  testutil::TempRoot root_;
  testutil::LogCapture log_{root_};
  // Looks into the same library the tests load through c_devplugin. Holding it here as well keeps
  // its trace readable after the object under test has unloaded.
  testutil::PluginProbe probe_{bin_path("test_plugin_v14.so")};
  testutil::FakePortTable ports_;
};

// --- version query -----------------------------------------------------------

struct VersionCase {
  const char* file;
  // Major number in the high byte, minor in the low one: 0x0104 is shown as 1.4. 0xFFFF means the
  // version could not be found out.
  uint16_t version;
  const char* message;  // expected error line, or "" for none
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.file; }

class VersionQuery : public DevPluginTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionQuery, ReportsVersionOrLogsWhy) {
  const auto& c = GetParam();
  // Called on the class, without an object: asking for the version leaves no plug-in loaded in any
  // instance.
  EXPECT_EQ(c_devplugin::query_version(c.file), c.version);
  const std::string log = log_.text();
  if (*c.message) {
    // Level and message are searched as one text, so the right words logged at another level would
    // fail.
    EXPECT_NE(log.find(std::string("ERROR :") + c.message), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  }
}

// The numbers tell the causes apart: 126 for a file or needed library that is not found, 193 for a
// file that is there but cannot be loaded as a library, 127 for a missing function.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionQuery,
    ::testing::Values(
        VersionCase{"test_plugin_v14.so", 0x0104, ""},
        VersionCase{"test_plugin_v13.so", 0x0103, ""},
        VersionCase{"no_such_plugin.so", 0xFFFF, "PluginVersion: Unable to load plugin no_such_plugin.so, Error = 126"},
        VersionCase{"test_plugin_text.so", 0xFFFF, "PluginVersion: Unable to load plugin test_plugin_text.so, Error = 193"},
        // Found, but a library it needs is not: missing as well, and the loader says which.
        VersionCase{"test_plugin_needs_lib.so", 0xFFFF,
                    "PluginVersion: Unable to load plugin test_plugin_needs_lib.so, Error = 126 "
                    "(libtest_plugin_dep.so: cannot open shared object file"},
        VersionCase{"test_plugin_no_version.so", 0xFFFF,
                    "PluginVersion: Unable to find plugin function \"PluginVersion\", Error = 127"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the text is cut at the dot:
      // "test_plugin_v14.so" becomes "test_plugin_v14".
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// --- set-up: query, announce, warn, load -------------------------------------

struct SetupCase {
  const char* file;
  bool loaded;
  std::vector<std::string> lines;   // expected in this order
  std::vector<std::string> absent;  // must not be logged
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.file; }

class Setup : public DevPluginTest, public ::testing::WithParamInterface<SetupCase> {};

// Setup either leaves a usable plug-in behind or an object that acts as if there were none; the
// second half checks the latter.
TEST_P(Setup, LoadsOrLeavesThePortWithout) {
  const auto& c = GetParam();
  c_devplugin plugin;
  EXPECT_EQ(plugin.setup(c.file), c.loaded ? 0 : -1);
  EXPECT_EQ(plugin.loaded(), c.loaded);
  const std::string log = log_.text();
  size_t from = 0;
  for (const auto& line : c.lines) {
    // Each search begins where the previous match ended, which enforces the order. After a miss
    // the position stays, so the remaining lines are still checked.
    auto at = log.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (at != std::string::npos) from = at + line.size();
  }
  // Searched over the whole log, independent of the position reached above.
  for (const auto& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  if (!c.loaded) {
    // The port keeps working without it.
    plugin.init("args");
    EXPECT_FALSE(plugin.initialized());
    // The test plug-in answers a text beginning with "drop" by dropping it, so an untouched block
    // shows that no plug-in was asked.
    std::string block = "drop";
    EXPECT_EQ(plugin.filter_read("COM5", block), PluginVerdict::pass);
    EXPECT_EQ(block, "drop");
  }
}

// Each case appends the quoted export name and the error number.
const std::string kMissing = "ERROR :Unable to find plugin function ";

// An older version is a warning only, and the plug-in is still used. If the version query fails,
// setup ends there, so neither the loading nor the opening line may appear. If another export is
// missing, the attempt ends with "Opening plugin ... failed".
INSTANTIATE_TEST_SUITE_P(
    Table, Setup,
    ::testing::Values(
        SetupCase{"test_plugin_v14.so", true,
                  {"NOTIFY:Loading plugin \"test_plugin_v14.so\" ver.: 1.4"},
                  {"Wrong plugin version", "ERROR"}},
        SetupCase{"test_plugin_v13.so", true,
                  {"NOTIFY:Loading plugin \"test_plugin_v13.so\" ver.: 1.3",
                   "WARN  :Wrong plugin version : PluginVersion:1.3"},
                  {"ERROR"}},
        SetupCase{"test_plugin_no_onevent.so", false,
                  {"NOTIFY:Loading plugin \"test_plugin_no_onevent.so\" ver.: 1.4",
                   kMissing + "\"OnEvent\", Error = 127",
                   "ERROR :Opening plugin test_plugin_no_onevent.so failed."},
                  {}},
        SetupCase{"test_plugin_no_freedata.so", false,
                  {kMissing + "\"FreeData\", Error = 127", "Opening plugin test_plugin_no_freedata.so failed."},
                  {"\"OnEvent\""}},
        SetupCase{"test_plugin_no_portopen.so", false,
                  {kMissing + "\"onPortOpen\", Error = 127", "Opening plugin test_plugin_no_portopen.so failed."},
                  {"\"onPortClose\"", "\"OnEvent\""}},
        SetupCase{"no_such_plugin.so", false, {"PluginVersion: Unable to load plugin no_such_plugin.so"},
                  {"Loading plugin", "Opening plugin"}},
        SetupCase{"test_plugin_text.so", false, {"PluginVersion: Unable to load plugin test_plugin_text.so"},
                  {"Loading plugin", "Opening plugin"}},
        SetupCase{"test_plugin_no_version.so", false, {"PluginVersion: Unable to find plugin function"},
                  {"Loading plugin", "Opening plugin"}}),
    [](const auto& info) {
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

TEST_F(DevPluginTest, LoadNamesTheMissingExportOrFile) {
  c_devplugin plugin;
  // load() is called directly here, without the query that setup() makes first, so the message
  // lacks the "PluginVersion:" prefix seen in the version table.
  EXPECT_EQ(plugin.load("test_plugin_no_version.so"), -1);
  EXPECT_EQ(plugin.load("gone.so"), -1);
  EXPECT_FALSE(plugin.loaded());
  const std::string log = log_.text();
  EXPECT_NE(log.find("ERROR :Unable to find plugin function \"PluginVersion\", Error = 127"), std::string::npos);
  EXPECT_NE(log.find("ERROR :Unable to load plugin gone.so, Error = 126"), std::string::npos);
}

TEST_F(DevPluginTest, EmptyFileNameMeansNoPlugin) {
  c_devplugin plugin;
  // The result is the same as for a failed load, so only the silent log tells that no plug-in was
  // wanted.
  EXPECT_EQ(plugin.setup(""), -1);
  EXPECT_EQ(log_.text(), "");
}

// --- forwarding ----------------------------------------------------------------

TEST_F(DevPluginTest, NothingReachesAPluginBeforeInit) {
  ASSERT_TRUE(probe_.ok());
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  char* out = reinterpret_cast<char*>(1);
  int out_size = 7;
  // Between setup and init the library is loaded, but every forward returns 0 by itself.
  EXPECT_EQ(plugin.onReadData("COM5", "drop", 4, &out, &out_size), 0);
  std::string block = "drop";
  EXPECT_EQ(plugin.filter_read("COM5", block), PluginVerdict::pass);
  EXPECT_EQ(plugin.OnEvent("COM5", 2, 1, 0), 0);
  EXPECT_EQ(plugin.onPortOpen("COM5"), 0);
  // The zeros above could also come from the plug-in; the empty trace proves that it was not
  // called.
  EXPECT_EQ(probe_.trace(), "");
}

struct BlockCase {
  const char* name;
  // The text steers the test plug-in: "repl:XY" makes it return a new buffer holding XY, "drop it"
  // makes it swallow the block, and "hello" is left alone.
  std::string block;
  PluginVerdict verdict;
  // Not compared when the verdict is drop.
  std::string result;
  bool reaches_plugin;
  bool freed;  // the host handed the plug-in's buffer back
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class Blocks : public DevPluginTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(Blocks, BothDirectionsFollowTheBufferRules) {
  const auto& c = GetParam();
  ASSERT_TRUE(probe_.ok());
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  plugin.init("a=b");
  for (bool read : {true, false}) {
    // Starts each direction with an empty trace, so a call found below belongs to this round.
    probe_.reset();
    std::string block = c.block;
    EXPECT_EQ(read ? plugin.filter_read("COM5", block) : plugin.filter_write("COM5", block), c.verdict);
    // After a drop the content of the block has no meaning to the caller, so nothing is expected
    // of it.
    if (c.verdict != PluginVerdict::drop) {
      EXPECT_EQ(block, c.result);
    }
    // For the row "replaced" this gives "onReadData(COM5,repl:XY)" in the first round and the same
    // with onWriteData in the second.
    const std::string call = std::string(read ? "onReadData" : "onWriteData") + "(COM5," + c.block + ")";
    const std::string trace = probe_.trace();
    EXPECT_EQ(trace.find(call) != std::string::npos, c.reaches_plugin) << trace;
    EXPECT_EQ(trace.find("FreeData(") != std::string::npos, c.freed) << trace;
    EXPECT_EQ(trace.find("own buffer!"), std::string::npos) << trace;
    // Every buffer the plug-in handed out has come back, in the rows where it was replaced as well
    // as in the others.
    EXPECT_EQ(probe_.buffers_out(), 0);
  }
}

// A null buffer counts as unchanged, whereas a zero-length one replaces the block by an empty
// text, which is not the same verdict as drop. Only the row with real replacement data leads to a
// FreeData call. An empty block is passed on without asking the plug-in.
INSTANTIATE_TEST_SUITE_P(
    Table, Blocks,
    ::testing::Values(BlockCase{"unchanged", "hello", PluginVerdict::pass, "hello", true, false},
                      BlockCase{"null_buffer", "null!", PluginVerdict::pass, "null!", true, false},
                      BlockCase{"zero_length_buffer", "zero", PluginVerdict::replaced, "", true, false},
                      BlockCase{"replaced", "repl:XY", PluginVerdict::replaced, "XY", true, true},
                      BlockCase{"dropped", "drop it", PluginVerdict::drop, "", true, false},
                      BlockCase{"empty_never_reaches_plugin", "", PluginVerdict::pass, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevPluginTest, RawForwardingResetsTheOutArguments) {
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  plugin.init("");
  // Starts with values no plug-in would return, so the test sees that they are overwritten.
  // Otherwise leftovers could pass for a buffer when the plug-in leaves its out arguments alone.
  char* out = reinterpret_cast<char*>(1);
  int out_size = 99;
  plugin.onWriteData("COM5", "plain", 5, &out, &out_size);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0);
  // The length is that of the text: "repl:abc" has 8 characters, and 3 of them come back.
  plugin.onReadData("COM5", "repl:abc", 8, &out, &out_size);
  ASSERT_NE(out, nullptr);
  // Built with the reported size, so a terminating zero is not relied upon.
  EXPECT_EQ(std::string(out, static_cast<size_t>(out_size)), "abc");
  // With the raw calls the caller must return the buffer; filter_read and filter_write do that
  // themselves.
  plugin.FreeData(out);
  EXPECT_EQ(probe_.buffers_out(), 0);
}

TEST_F(DevPluginTest, LifeCycleCallsAndLines) {
  ASSERT_TRUE(probe_.ok());
  {
    c_devplugin plugin;
    // Set before setup, so that the loading line already carries the owner "745/1".
    plugin.set_owner("745/1");
    ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
    EXPECT_FALSE(plugin.initialized());
    plugin.init("log_level=3;x=y");
    EXPECT_TRUE(plugin.initialized());  // PluginInit's result (-1 here) is not examined
    EXPECT_EQ(plugin.args(), "log_level=3;x=y");
    plugin.onPortOpen("COM5");
    plugin.OnEvent("COM5", 2, 1, 0);
    // An event may come without a port name; the empty name is passed on as it is.
    plugin.OnEvent("", 102, 0, 0);
    plugin.onPortClose("COM5");
  }  // the destructor unloads
  // Compared as a whole, so an extra, missing or reordered call fails. PluginUnload comes exactly
  // once, from the destructor.
  EXPECT_EQ(probe_.trace(),
            "PluginInit(log_level=3;x=y)\n"
            "onPortOpen(COM5)\n"
            "OnEvent(COM5,2,1,0)\n"
            "OnEvent(,102,0,0)\n"
            "onPortClose(COM5)\n"
            "PluginUnload\n");
  const std::string log = log_.text();
  const auto unloading = log.find("NOTIFY:745/1: Unloading plugin..");
  const auto unloaded = log.find("NOTIFY:745/1: Plugin unloaded.");
  EXPECT_NE(unloading, std::string::npos) << log;
  EXPECT_NE(unloaded, std::string::npos) << log;
  // The two lines enclose the unloading: the first is written before the second, not both at the
  // end.
  EXPECT_LT(unloading, unloaded);
  EXPECT_NE(log.find("NOTIFY:745/1: Loading plugin \"test_plugin_v14.so\" ver.: 1.4"), std::string::npos);
}

TEST_F(DevPluginTest, AfterUnloadNothingIsForwarded) {
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  plugin.init("");
  plugin.unload();
  EXPECT_FALSE(plugin.loaded());
  EXPECT_FALSE(plugin.initialized());
  // Removes the init and unload entries, so the trace at the end covers only the calls made after
  // the unload.
  probe_.reset();
  std::string block = "drop";
  EXPECT_EQ(plugin.filter_read("COM5", block), PluginVerdict::pass);
  EXPECT_EQ(plugin.OnEvent("COM5", 2, 0, 0), 0);
  plugin.unload();  // twice is harmless
  EXPECT_EQ(probe_.trace(), "");
  // The first and the last match are the same position, so the second unload did not log the line
  // again.
  EXPECT_EQ(log_.text().find("Plugin unloaded.") , log_.text().rfind("Plugin unloaded."));
}

TEST_F(DevPluginTest, Version13PluginIsUsed) {
  // The fixture's probe watches the 1.4 library; this one needs a probe of its own.
  testutil::PluginProbe probe13(bin_path("test_plugin_v13.so"));
  ASSERT_TRUE(probe13.ok());
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v13.so"), 0);
  plugin.init("");
  std::string block = "repl:13";
  EXPECT_EQ(plugin.filter_read("COM1", block), PluginVerdict::replaced);
  EXPECT_EQ(block, "13");
  EXPECT_TRUE(log_.contains("Wrong plugin version : PluginVersion:1.3"));
}

TEST_F(DevPluginTest, OneLibraryServesSeveralPorts) {
  c_devplugin first, second;
  ASSERT_EQ(first.setup("test_plugin_v14.so"), 0);
  ASSERT_EQ(second.setup("test_plugin_v14.so"), 0);
  first.init("port=1");
  second.init("port=2");
  // Unloading one instance must not take the library away from the other, which still has to
  // answer below.
  first.unload();
  std::string block = "repl:still";
  EXPECT_EQ(second.filter_read("COM2", block), PluginVerdict::replaced);
  EXPECT_EQ(block, "still");
  EXPECT_NE(probe_.trace().find("PluginInit(port=2)"), std::string::npos);
}

// --- the plug-in calls the host ------------------------------------------------

TEST_F(DevPluginTest, PluginReachesPortsThroughTheCallbacks) {
  // Only COM7 is registered, so COM9 in the list below is an unknown port.
  auto& com7 = ports_.add("COM7");
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  plugin.init("");
  // Each text makes the plug-in call back into the host while it is handling a block: "inject"
  // goes to the application side, "device" to the device, "log" to the log. The block itself
  // passes unchanged, even when the callback's port is unknown.
  for (std::string block : {"inject:COM7:to app", "device:COM7:to dev", "inject:COM9:x", "log:hello"}) {
    EXPECT_EQ(plugin.filter_read("COM5", block), PluginVerdict::pass);
  }
  using testutil::Post;
  // Checks the order too, and that nothing else reached the port.
  EXPECT_EQ(com7.posts(), (std::vector<Post>{{"virtual", "COM7", "to app"}, {"device", "COM7", "to dev"}}));
  const std::string log = log_.text();
  EXPECT_NE(log.find("NOTIFY:onVSerialWrite(plugin[COM7]->COM7)"), std::string::npos) << log;
  EXPECT_NE(log.find("NOTIFY:onDeviceWrite(plugin[COM7]->HID)"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR :onVSerialWrite(plugin[COM9]->COM9): Unable to find port"), std::string::npos) << log;
  EXPECT_NE(log.find("NOTIFY:PLG> hello"), std::string::npos) << log;
}

// --- file lookup ---------------------------------------------------------------

TEST_F(DevPluginTest, FileLookupOrder) {
  // Next to the program (the test binaries and plug-ins share one folder).
  EXPECT_EQ(std::filesystem::path(find_plugin_file("test_plugin_v14.so")),
            std::filesystem::path(platform::self_exe_dir()) / "test_plugin_v14.so");
  // Then <KOLVANE_ROOT>/lib/kolvane/plugins.
  const std::string dir = root_ / "lib/kolvane/plugins";
  std::filesystem::create_directories(dir);
  // Copied under a name that does not exist next to the program, so only the plug-ins folder below
  // the root can supply it.
  std::filesystem::copy_file(bin_path("test_plugin_v13.so"), dir + "/installed.so");
  EXPECT_EQ(find_plugin_file("installed.so"), dir + "/installed.so");
  // Version 1.3 confirms that the copied file was opened.
  EXPECT_EQ(c_devplugin::query_version("installed.so"), 0x0103);
  // Otherwise the loader's own search; a path is used as it stands.
  EXPECT_EQ(find_plugin_file("libm.so.6"), "libm.so.6");
  EXPECT_EQ(c_devplugin::query_version("libm.so.6"), 0xFFFF);  // found by the loader, but no plug-in
  EXPECT_TRUE(log_.contains("PluginVersion: Unable to find plugin function \"PluginVersion\", Error = 127"));
  // A file of this name lies next to the program, yet the folder part keeps the lookup from
  // turning to it.
  EXPECT_EQ(find_plugin_file("./x/test_plugin_v14.so"), "./x/test_plugin_v14.so");
  EXPECT_EQ(c_devplugin::query_version(bin_path("test_plugin_v14.so")), 0x0104);
}

// --- concurrency ---------------------------------------------------------------

// Calls from several threads into one instance never overlap; FreeData runs
// outside the lock; an unload while blocks are in flight is safe.
TEST_F(DevPluginTest, CallsIntoOneInstanceAreSerialised) {
  ASSERT_TRUE(probe_.ok());
  c_devplugin plugin;
  ASSERT_EQ(plugin.setup("test_plugin_v14.so"), 0);
  plugin.init("");
  // Drops the PluginInit entry and starts the counters afresh for the threads.
  probe_.reset();
  constexpr int kRounds = 300;
  auto reader = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Made anew in every round, because a replaced block would hold just "r", which no longer
      // asks for a replacement. Each round thus yields a buffer to be freed.
      std::string block = "repl:r";
      plugin.filter_read("COM5", block);
    }
  };
  auto writer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string block = "plain";
      plugin.filter_write("COM5", block);
      // i & 1 switches between 0 and 1, so events of both values mix with the blocks.
      plugin.OnEvent("", 2, i & 1, 0);
    }
  };
  {
    // The threads are joined at the closing brace, so the checks below run after all 1200 calls:
    // 600 reads, 300 writes and 300 events.
    std::jthread a(reader), b(writer), c(reader);
  }
  // Overlaps are counted inside the plug-in, where two calls running at once would be noticed.
  EXPECT_EQ(probe_.overlaps(), 0);
  EXPECT_EQ(probe_.buffers_out(), 0);

  // Races with the unload below. Rounds before it reach the plug-in, later ones pass without it;
  // which ones is left to chance, so the verdicts are not checked.
  std::jthread late([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string block = "plain";
      plugin.filter_read("COM5", block);
    }
  });
  plugin.unload();
  // Joined before the last check, so no call is under way while the state is read.
  late.join();
  EXPECT_FALSE(plugin.loaded());
}

}  // namespace
