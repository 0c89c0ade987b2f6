// The plug-in framework: argument parsing, the plug-in log, the manager's
// routing and buffer handling, and the exports of a built plug-in library.
#include "plugins/framework/plugin_framework.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/fake_host.h"
#include "support/test_util.h"

namespace {

using testutil::Delivery;
using testutil::FakeHost;

// ---- plugin_args ----------------------------------------------------------

struct ParseCase {
  std::string args;
  std::map<std::string, std::string> values;
  // Entries without "=", as they stood in the text.
  std::vector<std::string> ignored;
};

// A value ends at a second "=", so "a=b=c" gives b. The last of two equal keys wins, spaces belong
// to the key and the value, and empty entries between semicolons vanish without being listed as
// ignored. An empty key is still stored at this stage; only the manager's log calls it ignored.
TEST(PluginConfig, ParsesEntries) {
  const std::vector<ParseCase> cases = {
      {"log_level=3;log_file=C:\\x.txt;a=b=c", {{"log_level", "3"}, {"log_file", "C:\\x.txt"}, {"a", "b"}}, {}},
      {"a=1;a=2", {{"a", "2"}}, {}},
      {" a = 1 ", {{" a ", " 1 "}}, {}},
      {"", {}, {}},
      {";;k=;", {{"k", ""}}, {}},
      {"noeq;=v;K=x", {{"", "v"}, {"K", "x"}}, {"noeq"}},
  };
  for (const auto& c : cases) {
    CPluginConfig config;
    // Parsed first so that each case also shows that a new parse drops the values of the one
    // before.
    config.parse("stale=1");
    config.parse(c.args);
    EXPECT_EQ(config.text, c.args);
    EXPECT_EQ(config.values, c.values) << c.args;
    EXPECT_EQ(config.ignored, c.ignored) << c.args;
  }
  CPluginConfig config;
  config.parse("k=v");
  EXPECT_EQ(config.get("k", "d"), "v");
  // Keys are case-sensitive, so "K" falls back to the default.
  EXPECT_EQ(config.get("K", "d"), "d");
}

// Reading stops at the first character that is not part of the number, so "12abc" gives 12 and
// "abc" gives 0. A missing key also gives 0, and a value too large for an int is held at
// 2147483647.
TEST(PluginConfig, IntegerValues) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"log_level=3", 3}, {"log_level=-1", -1}, {"log_level=+2", 2}, {"log_level=12abc", 12},
      {"log_level=abc", 0}, {"x=1", 0}, {"log_level=99999999999", 2147483647},
  };
  for (const auto& [args, want] : cases) {
    CPluginConfig config;
    config.parse(args);
    EXPECT_EQ(config.get_int("log_level"), want) << args;
  }
}

// ---- manager and log --------------------------------------------------------

// Records what reaches it; "repl:X" replaces the block with X.
class RecordingHandler : public CPluginBase {
 public:
  // The list belongs to the manager and must outlive the handler, whose destructor still writes to
  // it.
  RecordingHandler(const PluginHostCallbacks* host, const CPluginConfig& config, std::vector<std::string>& calls)
      : CPluginBase(host, config), calls_(calls) {}
  ~RecordingHandler() override { calls_.push_back("destroyed"); }
  void Init() override { calls_.push_back("Init " + config.get("id")); }
  void Uninit() override { calls_.push_back("Uninit"); }
  void OnPortOpen(const std::string& port) override { calls_.push_back("open " + port); }
  void OnPortClose(const std::string& port) override { calls_.push_back("close " + port); }
  void OnReadData(const std::string& port, const std::string& input, std::string& output) override {
    calls_.push_back("read " + port + " " + input);
    // "repl:" is five characters long, so "repl:xy" gives "xy". For other input the output stays
    // empty, which the manager takes as unchanged.
    if (input.rfind("repl:", 0) == 0) output = input.substr(5);
  }
  void OnWriteData(const std::string& port, const std::string& input, std::string& output) override {
    calls_.push_back("write " + port + " " + input);
    if (input.rfind("repl:", 0) == 0) output = input.substr(5);
  }
  void OnEvent(const std::string& port, int event, int value, int extra) override {
    calls_.push_back("event " + port + " " + std::to_string(event) + " " + std::to_string(value) + " " +
                     std::to_string(extra));
  }

 private:
  std::vector<std::string>& calls_;
};

class RecordingManager : public CPluginManager {
 public:
  // The manager takes ownership and destroys the handler on unload. It has to parse the arguments
  // before this call, since Init reads "id" from the config passed here.
  CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override {
    return new RecordingHandler(host, config, calls);
  }
  // Keys outside this list, such as "bogus" in a test below, are logged as unknown.
  std::vector<std::string> KnownKeys() const override { return {"id", "out_port"}; }
  std::vector<std::string> calls;
};

class Framework : public ::testing::Test {
 protected:
  // Closes the log even if a test stops halfway. The body runs before the members are destroyed,
  // so the directory is still there.
  ~Framework() override { plugin_log_close(); }
  std::string log_text() const { return testutil::read_file(root_ / "plugin.log"); }
  bool logged(const std::string& part) const { return log_text().find(part) != std::string::npos; }

  testutil::TempRoot root_;
  RecordingManager manager_;
};

TEST_F(Framework, RoutesEveryExportToTheHandlerOfThePort) {
  void* handle = nullptr;
  manager_.HandlePluginInit("id=1;log_file=plugin.log", &handle, FakeHost::table());
  ASSERT_NE(handle, nullptr);
  manager_.HandleOnPortOpen("COM5", handle);
  manager_.HandleOnEvent("COM5", handle, 2, 1, 0);
  // The read leaves both at null and 0, so the values checked after the write come from the write
  // alone.
  char* out = nullptr;
  int out_size = 0;
  manager_.HandleOnReadData("COM5", handle, "abc", 3, &out, &out_size);
  EXPECT_EQ(out, nullptr);  // empty output: the block continues unchanged
  EXPECT_EQ(out_size, 0);
  // 7 is the length of "repl:xy" without its terminator; the handler's "xy" comes back in a buffer
  // with out_size 2.
  manager_.HandleOnWriteData("COM5", handle, "repl:xy", 7, &out, &out_size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, static_cast<size_t>(out_size)), "xy");
  // The manager allocated the buffer, so it has to be returned through the manager.
  manager_.HandleFreeData(out);
  manager_.HandleOnPortClose("COM5", handle);
  manager_.HandlePluginUnload(handle);
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"Init 1", "open COM5", "event COM5 2 1 0", "read COM5 abc",
                                                       "write COM5 repl:xy", "close COM5", "Uninit", "destroyed"}));
  unsigned char major = 0, minor = 0;
  manager_.HandlePluginVersion(&major, &minor);
  // Major 1 and minor 4 give 1 * 256 + 4 = 260, which is 0x0104.
  EXPECT_EQ(major * 256 + minor, 0x0104);
}

// A null handle means there is no handler to route to. Each call has to return without touching
// the output variables, and unload must cope with it too.
TEST_F(Framework, NullHandleLeavesTheBlockAlone) {
  char* out = nullptr;
  int out_size = 0;
  manager_.HandleOnReadData("COM5", nullptr, "abc", 3, &out, &out_size);
  manager_.HandleOnPortOpen("COM5", nullptr);
  manager_.HandleOnEvent("COM5", nullptr, 2, 1, 0);
  manager_.HandlePluginUnload(nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0);
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(Framework, LogLinesFollowTheLevel) {
  // A line is written when its level is not above log_level. Without an entry the level is 0,
  // which lets the start lines through but not the level 1 line of the init; -1 silences even
  // level 0.
  struct Case {
    const char* level_entry;
    bool start;    // level 0
    bool init;     // level 1
    bool free;     // level 3
  };
  const Case cases[] = {
      {"", true, false, false},
      {"log_level=-1;", false, false, false},
      {"log_level=1;", true, true, false},
      {"log_level=3;", true, true, true},
  };
  // The rounds share one file and rely on each init starting it afresh. Otherwise the start line
  // of the first round would still be found in the round with level -1.
  for (const auto& c : cases) {
    void* handle = nullptr;
    const std::string args = std::string(c.level_entry) + "log_file=plugin.log";
    manager_.HandlePluginInit(args.c_str(), &handle, FakeHost::table());
    // There is no buffer to free; the call is made for its log line at level 3.
    manager_.HandleFreeData(nullptr);
    EXPECT_EQ(logged(std::string(80, '=') + "\n"), c.start) << args;
    EXPECT_EQ(logged("] Start of Logging\n"), c.start) << args;
    EXPECT_EQ(logged("] HandlePluginInit " + args + "\n"), c.init) << args;
    EXPECT_EQ(logged("] HandleFreeData\n"), c.free) << args;
    manager_.HandlePluginUnload(handle);
    // Checked only after the unload, which writes the closing line.
    EXPECT_EQ(logged("] End of Logging\n"), c.start) << args;
  }
}

TEST_F(Framework, LinesCarryATimeStampAndAreCutAt4095) {
  void* handle = nullptr;
  manager_.HandlePluginInit("log_file=plugin.log", &handle, FakeHost::table());
  plugin_log(0, "%s", std::string(10000, 'x').c_str());
  manager_.HandlePluginUnload(handle);
  const std::string text = log_text();
  std::vector<std::string> lines;
  // Splits at line breaks and drops the break itself, so the sizes below count only the text.
  // Anything after the last break is ignored.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] Start of Logging)")))
      << lines[1];
  // The limit covers the time stamp as well as the message, so fewer than 4095 of the 10000
  // letters survive.
  EXPECT_EQ(lines[2].size(), 4095u);
}

// A high level alone opens nothing: without log_file the directory stays empty, even for a line at
// level 0.
TEST_F(Framework, WithoutLogFileNothingIsWritten) {
  void* handle = nullptr;
  manager_.HandlePluginInit("log_level=5;id=1", &handle, FakeHost::table());
  plugin_log(0, "anything");
  manager_.HandlePluginUnload(handle);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
}

// The log belongs to the library and not to a port, so the second init opens the same file again
// and empties it. The handlers stay separate, and both must be unloaded.
TEST_F(Framework, SecondPortTruncatesTheLogOfTheFirst) {
  void* first = nullptr;
  void* second = nullptr;
  manager_.HandlePluginInit("id=1;log_level=1;log_file=plugin.log", &first, FakeHost::table());
  manager_.HandlePluginInit("id=2;log_level=1;log_file=plugin.log", &second, FakeHost::table());
  EXPECT_FALSE(logged("HandlePluginInit id=1"));
  EXPECT_TRUE(logged("HandlePluginInit id=2"));
  EXPECT_NE(first, second);  // each port keeps its own handler
  manager_.HandlePluginUnload(first);
  manager_.HandlePluginUnload(second);
}

// The log is opened by root: a link or a FIFO planted at its name is not
// followed, nothing is written through it and the open does not hang.
TEST_F(Framework, LogNeverFollowsAPlantedLinkOrFifo) {
  const std::string target = root_ / "precious";
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }},
      {"fifo", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::write_file(target, "keep me");
    const std::string at = root_ / "plugin.log";
    std::filesystem::remove(at);
    c.plant(at);
    plugin_log_open("plugin.log", 5);
    EXPECT_FALSE(plugin_log_is_open());
    plugin_log(0, "secret");
    EXPECT_EQ(testutil::read_file(target), "keep me");
    plugin_log_close();
  }
}

TEST_F(Framework, BadArgumentsGiveOneLineEach) {
  void* handle = nullptr;
  const std::string long_value(5000, 'p');
  // No log_level is given, so these complaints must come out at the default level 0.
  const std::string args = "log_file=plugin.log;noeq;=v;bogus=1;out_port=" + long_value;
  manager_.HandlePluginInit(args.c_str(), &handle, FakeHost::table());
  EXPECT_NE(handle, nullptr);
  const std::string text = log_text();
  for (const char* line : {"] plugin_args: entry \"noeq\" has no \"=\" and is ignored\n",
                           "] plugin_args: entry \"=v\" has an empty key and is ignored\n",
                           "] plugin_args: unknown key \"bogus\" is ignored\n",
                           "] plugin_args: the value of \"out_port\" is 5000 bytes long\n"}) {
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    // Searching again from one character further on proves that the line occurs exactly once.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
  }
  // "id" is known but absent from the arguments, and a missing key is not worth a line here.
  EXPECT_EQ(text.find("\"id\""), std::string::npos);
  manager_.HandlePluginUnload(handle);
}

// ---- a built plug-in library --------------------------------------------------

const std::string kOmbrix = std::string(KOLVANE_BIN_DIR) + "/ombrix.so";

// Reads the dynamic symbol table with nm, where the name is the last field of a line. The sets
// must match exactly, so a leaked internal symbol fails the test just as a missing export does.
TEST(PluginLibrary, ExportsOnlyTheNineEntryPoints) {
  for (const char* library : {"ombrix.so", "skarnel.so"}) {
    FILE* pipe = popen(("nm -D --defined-only " + std::string(KOLVANE_BIN_DIR) + "/" + library).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string text(line);
      text.erase(text.find_last_not_of("\r\n") + 1);
      const std::string name = text.substr(text.rfind(' ') + 1);
      // The toolchain's startup files can add these two, so they do not count as exports of the
      // plug-in.
      if (name != "_init" && name != "_fini") names.insert(name);
    }
    // A non-zero status means that nm itself failed, which the list of names alone would not
    // explain.
    EXPECT_EQ(pclose(pipe), 0) << library;
    EXPECT_EQ(names, (std::set<std::string>{"onPortOpen", "onPortClose", "onReadData", "onWriteData", "FreeData",
                                            "PluginInit", "PluginUnload", "PluginVersion", "OnEvent"}))
        << library;
  }
}

// Loads the library and asks for its version without any init, so no log file has been named and
// none may appear.
TEST(PluginLibrary, LibraryStartAndEndAreNotLoggedWithoutAnOpenLog) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kOmbrix);
  ASSERT_TRUE(plugin.ok());
  unsigned char major = 0, minor = 0;
  plugin.version(&major, &minor);
  EXPECT_EQ(major * 256 + minor, 0x0104);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// Handlers of two ports run at the same time; they share only the log.
TEST(PluginLibrary, PortsRunConcurrently) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kOmbrix);
  ASSERT_TRUE(plugin.ok());
  FakeHost::take();
  void* a = nullptr;
  void* b = nullptr;
  plugin.init("log_level=3;log_file=ombrix.log;out_port=OUT", &a, FakeHost::table());
  // This init empties the log that the first one opened. Both are done before the threads start,
  // so the lines of neither port are lost.
  plugin.init("log_level=3;log_file=ombrix.log;out_port=OUT", &b, FakeHost::table());
  auto feed = [&](void* handle, const char* port) {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(plugin.pass_read(port, handle, "x"), "x");
  };
  std::thread ta(feed, a, "COM1");
  std::thread tb(feed, b, "COM2");
  // Both threads use the handles and the loaded library, so they must end before anything is
  // unloaded.
  ta.join();
  tb.join();
  plugin.unload(a);
  plugin.unload(b);
  // Two threads with 200 blocks each make 400 copies; a smaller number would mean that a delivery
  // was lost between them.
  EXPECT_EQ(FakeHost::take().size(), 400u);
  const std::string log = testutil::read_file(root / "ombrix.log");
  EXPECT_NE(log.find("HandleOnReadData COM1"), std::string::npos);
  EXPECT_NE(log.find("HandleOnReadData COM2"), std::string::npos);
}

}  // namespace
