// The kolvane program run as a child process in a private KOLVANE_ROOT.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include <dravik/vspapi.h>

#include "driver/daemon/tuvaro_fixture.h"
#include "kolvane_version.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

// Runs the built program as a child process and judges it by its exit code, its standard output
// and the log file it writes. For each test the fixture writes a fresh configuration and starts
// the driver first, so that the program and the direct cVspApi calls of the test work on the same
// set of virtual ports. The console tests share one order of steps: start, wait until the log says
// "is running.", then send the signal or key, then wait for the end and look at the log. A test
// that starts the program more than once removes the log in between, because the wait would
// otherwise match the line of the run before.
const std::string kKolvane = std::string(KOLVANE_BIN_DIR) + "/kolvane";

// Compared as a whole with the program's output, so a change of a single blank in the program's
// help text has to be made here too.
const char* const kUsageAndNotice =
    "kolvane -install <svc-name>\n"
    "                            Install the service using specified <svc-name>\n"
    "                            ('kolvane' by default)\n"
    "kolvane -<start-type>\n"
    "                            \"start-type\" can be one of the following:\n"
    "                               manual (default), automatic, disabled\n"
    "kolvane -conf <config-file>\n"
    "                            Use the specified configuration file\n"
    "kolvane -remove <svc-name>\n"
    "                            Remove the service using specified <svc-name>\n"
    "                            ('kolvane' by default)\n"
    "kolvane -delete-vcoms <vcoms>\n"
    "                            Remove specified virtual COM ports\n"
    "                            separated by comma\n"
    "kolvane -delete-all-vcoms\n"
    "                            Remove ALL virtual COM ports\n"
    "\n"
    "\n"
    "StartServiceCtrlDispatcher being called.\n"
    "This may take several seconds.  Please wait.\n";

class KolvaneRun : public ::testing::Test {
 protected:
  // systemd sets both variables for the services it starts, and child processes inherit them.
  // Without the two unsetenv calls a test run under systemd would pass them on to the program.
  void SetUp() override {
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    // flush matters because the tests poll the log while the program is still running. Level 4 is
    // needed for the configuration dump and the version lines, and section [1] is there to be
    // found in that dump.
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\nlogoptions=flush\npriority=idle\n[1]\ncreate_always=on\n");
    // The dispatcher's virtual-port API finds this driver instead of starting one.
    ASSERT_TRUE(tuvaro_.start());
  }
  // Reads the whole file again on each call, which makes it fit for wait_until. It matches text
  // from anywhere in the log, not only what was added lately.
  bool log_has(const std::string& s) { return testutil::read_file(log_).find(s) != std::string::npos; }
  // Positions of `texts` in the log, in order; fails when one is missing.
  void expect_in_order(const std::vector<std::string>& texts) {
    // The log is read once, so this is called after the program has ended, when no more lines can
    // follow.
    std::string log = testutil::read_file(log_);
    size_t pos = 0;
    for (const auto& t : texts) {
      size_t at = log.find(t, pos);
      ASSERT_NE(at, std::string::npos) << "missing after position " << pos << ": " << t << "\n" << log;
      // The next search begins behind this match. Other lines may stand between two texts, but a
      // text listed twice must also be in the log twice.
      pos = at + t.size();
    }
  }
  testutil::TempRoot root_;
  // Built from root_, and so declared after it. Members are destroyed in reverse order, which ends
  // the driver before its root goes.
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
};

TEST_F(KolvaneRun, NoArgumentsPrintsUsageAndNotice) {
  testutil::ChildProcess p({kKolvane});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), kUsageAndNotice);
}

TEST_F(KolvaneRun, ConsoleStopsOnCtrlC) {
  testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
  ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
  // SIGINT is what a terminal sends for Ctrl-C.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  // The dump must show the values from the ini file of SetUp, and plugins must be unloaded before
  // the devices are stopped and destroyed.
  expect_in_order({"SYSTEM:Kolvane [console-mode] [usbserial] v.{", "SYSTEM:Plugin Version:1.4",
                   "SYSTEM:Config: \"" + ini_ + "\"", "NOTIFY:** Configuration >>", "NOTIFY:    [kolvane]",
                   "NOTIFY:      log_level = 4", "NOTIFY:    [1]", "NOTIFY:** Configuration <<",
                   "NOTIFY:Dravik.dll Version: 4.00/" KOLVANE_VERSION_TEXT "\n",
                   "NOTIFY:Tuvaro.sys Version: 4.00/" KOLVANE_VERSION_TEXT "\n",
                   "SYSTEM:Kolvane [console-mode] is running.", "SYSTEM:Stopping.....",
                   "SYSTEM:ServiceStop() : Stopping ...", "SYSTEM:Unloading plugins...",
                   "SYSTEM:Stopping devices...", "SYSTEM:Destroying devices...",
                   "SYSTEM:***** KOLVANE [console-mode] end*******************", "SYSTEM:KOLVANE Stopped....."});
  // The console echoes the log lines.
  EXPECT_NE(p.out().find("SYSTEM:Kolvane [console-mode] is running."), std::string::npos);
}

TEST_F(KolvaneRun, BannerFromTheVersionNoteAndLevelOneLeavesOutDumpAndVersions) {
  for (const char* level : {"4", "1"}) {
    SCOPED_TRACE(level);
    // Without this the second round would find "is running." from the first and send its key too
    // early.
    std::remove(log_.c_str());
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlogoptions=flush\nlog_level=" + level + "\npriority=idle\n");
    testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
    ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
    std::string log = testutil::read_file(log_);
    // "v.{a, b, c, d} Build : <Mmm dd yyyy hh:mm:ss>"
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(SYSTEM:Kolvane \[console-mode\] \[usbserial\] v\.\{)" +
                        std::regex_replace(std::string(KOLVANE_VERSION_TEXT), std::regex("\\."), ", ") +
                        R"(\} Build : [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n)")))
        << log;
    // Comparing with `full` checks both directions: each of the three texts must be there at level
    // 4 and must be absent at level 1.
    bool full = std::string(level) == "4";
    EXPECT_EQ(log.find("** Configuration >>") != std::string::npos, full) << log;
    EXPECT_EQ(log.find("Dravik.dll Version: ") != std::string::npos, full) << log;
    EXPECT_EQ(log.find("Tuvaro.sys Version: ") != std::string::npos, full) << log;
  }
}

TEST_F(KolvaneRun, ConsoleStopsOnKey) {
  testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
  ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
  p.write_stdin("q");
  EXPECT_EQ(p.wait(), 0);
  expect_in_order({"is running.", "ServiceStop() : Stopping ...", "***** KOLVANE [console-mode] end"});
  // The line with five dots belongs to the stop by signal. The lines "ServiceStop() : Stopping
  // ..." and "Stopping devices..." do not contain this text.
  EXPECT_FALSE(log_has("Stopping....."));
}

TEST_F(KolvaneRun, EndOfInputWaitsForTheStopSignal) {
  testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
  p.close_stdin();
  ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
  // wait gives -1 when the time runs out with the child still alive, which is the wanted result
  // here: the end of input must not count as a key.
  EXPECT_EQ(p.wait(std::chrono::milliseconds(300)), -1) << "ended without a stop request";
}

TEST_F(KolvaneRun, TermAndHupStopTheConsole) {
  for (int sig : {SIGTERM, SIGHUP}) {
    std::remove(log_.c_str());
    testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
    // With the input closed no key can end the program, so the signal alone must do it.
    p.close_stdin();
    ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    expect_in_order({"Stopping.....", "KOLVANE Stopped....."});
  }
}

TEST_F(KolvaneRun, DeleteNamedPortsOnePerLine) {
  cVspApi api;
  for (const char* name : {"COM10", "com11"}) {
    // The API call gets a writable copy instead of the string literal.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", name);
    ASSERT_EQ(api.AddSerialPort(buf), 0u) << name;
  }
  // The names come both as a comma list and as a further argument. "com11" is reported in
  // capitals, and COM12, which was never added, gives an error line but leaves the exit code at 0.
  testutil::ChildProcess p({kKolvane, "-delete-vcoms", "COM10,com11", "COM12"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "VSP COM10 removed\nVSP COM11 removed\nUnable to delete VSP COM12, error 31\n");
}

TEST_F(KolvaneRun, DeleteAllPortsOfThisSystem) {
  cVspApi api;
  for (const char* name : {"COM20", "COM21"}) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", name);
    ASSERT_EQ(api.AddSerialPort(buf), 0u) << name;
  }
  // An entry that another product made is left alone.
  auto store = platform::RegistryStore::open_default();
  ASSERT_TRUE(store);
  const std::string other = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum\\COM30";
  ASSERT_EQ(store->set_dword(other, "ProvSpec", 7), 0u);
  testutil::ChildProcess p({kKolvane, "-delete-all-vcoms"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "VSP COM20 removed\nVSP COM21 removed\n");
  uint32_t tag = 0;
  // The result 0 means that the value could still be read, so the foreign key survived the
  // removal.
  EXPECT_EQ(store->query_dword(other, "ProvSpec", &tag), 0u);

  // Nothing of ours left: nothing printed.
  testutil::ChildProcess again({kKolvane, "-delete-all-vcoms"});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.out(), "");
}

}  // namespace
