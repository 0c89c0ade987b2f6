// The kolvane program run as a child process in a private KOLVANE_ROOT.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <regex>

#include <dravik/vspapi.h>

#include "driver/daemon/tuvaro_fixture.h"
#include "kolvane_version.h"
#include "platform/registry.h"
#include "platform/unix_socket.h"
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
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  expect_in_order({"SYSTEM:Kolvane [console-mode] [usbserial] v.{", "SYSTEM:Plugin Version:1.4",
                   "SYSTEM:Config: \"" + ini_ + "\"", "NOTIFY:Timer resolution set to 1 ms.", "NOTIFY:** Configuration >>", "NOTIFY:    [kolvane]",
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

// Without a log a console run would otherwise be silent: a mistyped
// configuration name, a configuration without logfile, or a log that cannot
// be opened is said once on standard error; the run goes on as before.
TEST_F(KolvaneRun, ConsoleTellsWhyNothingIsLogged) {
  const std::string unopenable = root_ / "no/such/dir/k.log";
  testutil::write_file(root_ / "nolog.ini", "[kolvane]\nlog_level=4\n");
  testutil::write_file(root_ / "badlog.ini", "[kolvane]\nlogfile=" + unopenable + "\n");
  struct Case {
    std::string conf;
    std::vector<std::string> said;
  } cases[] = {
      {root_ / "missing.ini",
       {"kolvane: configuration file \"" + (root_ / "missing.ini") + "\" not found; running with the defaults\n",
        "kolvane: no logfile in section [kolvane] of \"" + (root_ / "missing.ini") + "\": nothing is logged\n"}},
      {root_ / "nolog.ini",
       {"kolvane: no logfile in section [kolvane] of \"" + (root_ / "nolog.ini") + "\": nothing is logged\n"}},
      {root_ / "badlog.ini",
       {"kolvane: cannot open the log file \"" + unopenable +
        "\": No such file or directory; nothing is logged\n"}},
  };
  for (const auto& c : cases) {
    testutil::ChildProcess p({kKolvane, "-console", "-conf", c.conf});
    std::string expected;
    for (const auto& line : c.said) expected += line;
    // The last notice comes with the first log line, which ends the start.
    ASSERT_TRUE(testutil::wait_until([&] {
      p.drain(20);
      return p.err().size() >= expected.size();
    })) << c.conf << ": " << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << c.conf;
    EXPECT_EQ(p.err(), expected) << c.conf;  // each said once
  }
}

// With four descriptors the signalfd gets the last one and the eventfds fail:
// the console handler cannot be set up, and Ctrl+C must then end the process
// as it would without one, not stay blocked with nobody to read it.
TEST_F(KolvaneRun, CtrlCEndsTheProcessWhenTheSignalThreadCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs more than four descriptors of its own";
#endif
  // Descriptor 3 may come inherited from the test runner: closed first.
  testutil::ChildProcess p(
      {"/bin/sh", "-c", "exec 3<&- && ulimit -n 4 && exec \"$0\" -console -conf \"$1\"", kKolvane, ini_});
  // Running (or, while the signal descriptor is held, told that the
  // configuration could not be opened either).
  ASSERT_TRUE(testutil::wait_until([&] {
    p.drain(20);
    return log_has("is running.") || p.err().find("Too many open files") != std::string::npos;
  })) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(5)), 128 + SIGINT);
}

// Anyone may reach the status socket: a loop of empty connections leaves a
// handful of log lines, not one each.
TEST_F(KolvaneRun, EmptyStatusConnectionsAreLoggedAtAHandful) {
  testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
  ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }));
  const std::string status = root_ / "run/kolvane/pipe/KOLVANE_STATUS";
  for (int i = 0; i < 1000; ++i) {
    platform::UniqueFd fd = platform::connect_seqpacket(status);
    ASSERT_TRUE(fd.valid()) << i;
    ::shutdown(fd.get(), SHUT_WR);  // says nothing: served at once
    pollfd pf{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 10000), 1) << "not served: " << i;  // the server has given up on it
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  std::string log = testutil::read_file(log_);
  size_t lines = testutil::count_of(log, "Status socket: a client sent no valid request");
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 5u);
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
