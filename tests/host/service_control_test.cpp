// Installation and removal on systemd: the unit written for each start type,
// the systemctl calls (through a recording script), and the failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dispatcher/host/service_control.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

const std::string kKolvane = std::string(KOLVANE_BIN_DIR) + "/kolvane";
const std::string kGolden = std::string(KOLVANE_SOURCE_DIR) + "/tests/host/golden/";

// Records every call; "show" answers the next line of <root>/states
// ("inactive" when none is left); "enable" fails while <root>/fail-enable exists.
const char* const kRecordingSystemctl =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$KOLVANE_ROOT/systemctl.log\"\n"
    "case \"$1\" in\n"
    "  show) f=\"$KOLVANE_ROOT/states\"\n"
    "        if [ -s \"$f\" ]; then head -n 1 \"$f\"; sed -i 1d \"$f\"; else echo inactive; fi ;;\n"
    "  enable) [ -e \"$KOLVANE_ROOT/fail-enable\" ] && exit 1 ;;\n"
    "esac\n"
    "exit 0\n";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "ab" into "aab" and stops. `from` must not be empty, since
// an empty text is found at each position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// What systemd's own checker says of a unit file: empty when it accepts it
// without a single remark. tuvaro.service, which the unit wants, comes from
// the examples; ":" at the end keeps the built-in unit folders.
std::string systemd_verify(const std::string& unitFile) {
  std::string units = std::filesystem::path(unitFile).parent_path().string();
  // The unit's own folder comes first, so the file under test is found before a unit of the same
  // name in a later folder.
  units += ":" + std::string(KOLVANE_SOURCE_DIR) + "/examples:";
  ::setenv("SYSTEMD_UNIT_PATH", units.c_str(), 1);
  testutil::ChildProcess verify({"/usr/bin/systemd-analyze", "verify", unitFile});
  const int rc = verify.wait();
  ::unsetenv("SYSTEMD_UNIT_PATH");
  // Both streams count: a mere warning with exit status 0 still makes the result non-empty and
  // fails the comparison with "".
  std::string said = verify.out() + verify.err();
  // 127 is the customary status for a command that was not found.
  if (rc == 127) said += "systemd-analyze is not installed (scripts/bootstrap installs systemd)";
  // A failing status never yields an empty text, even if the checker printed nothing.
  return rc == 0 ? said : "exit " + std::to_string(rc) + ": " + said;
}

// Each test runs the real program against a private root in which a script stands in for
// systemctl. The program's effects are then read from three places: its exit code and output, the
// unit folder, and the script's record of calls.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0755);  // a user without rights may look in
    // On a running system /run/systemd/system exists when systemd is the init system; the private
    // root gets the same folder.
    std::filesystem::create_directories(root_ / "run/systemd/system");
    testutil::write_file(systemctl_, kRecordingSystemctl);
    ::chmod(systemctl_.c_str(), 0755);
    ::setenv("KOLVANE_SYSTEMCTL", systemctl_.c_str(), 1);
    // The log file is a relative path; the tests expect its folder below the private root.
    testutil::write_file(ini_, "[kolvane]\nlogfile=var/log/kolvane/kolvane.log\n");
  }
  void TearDown() override { ::unsetenv("KOLVANE_SYSTEMCTL"); }

  struct Run {
    int code;
    std::string out;
  };
  // The prefix goes in front of the program's path, so a command such as setpriv can start it
  // under another user. Only standard output is returned; text on standard error is not compared.
  Run kolvane(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(kKolvane);
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ChildProcess p(argv);
    int code = p.wait();
    return {code, p.out()};
  }
  // The tests rely on a missing record reading as "", which means that systemctl was not called.
  std::string calls() { return testutil::read_file(root_ / "systemctl.log"); }
  std::string unit(const std::string& name = "kolvane") { return root_ / ("etc/systemd/system/" + name + ".service"); }
  // Lists whatever is in the folder, so a forgotten temporary file shows up as well as a unit. The
  // folder must exist, or the iterator throws.
  std::vector<std::string> unit_dir_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "etc/systemd/system"))
      names.push_back(e.path().filename().string());
    return names;
  }
  // The golden files hold placeholders, because the program's path and the root differ from one
  // build and run to the next.
  std::string golden(const std::string& name) {
    std::string text = testutil::read_file(kGolden + name);
    return replace_all(replace_all(text, "@KOLVANE@", kKolvane), "@ROOT@", root_.path());
  }

  testutil::TempRoot root_;
  std::string systemctl_ = root_ / "systemctl";
  std::string ini_ = root_ / "kolvane.ini";
};

TEST_F(Install, EachStartTypeWritesItsUnitAndCallsSystemctl) {
  const struct {
    const char* option;
    const char* golden;
    const char* calls;
  } cases[] = {
      {"-automatic", "kolvane-automatic.service", "daemon-reload\nenable kolvane.service\n"},
      {"-manual", "kolvane-manual.service", "daemon-reload\n"},
      {"-disabled", "kolvane-disabled.service", "daemon-reload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The unit of the previous case must go first, as installing over an existing one is refused.
    std::filesystem::remove(unit());
    std::filesystem::remove(root_ / "systemctl.log");
    Run r = kolvane({"-install", c.option, "-conf", ini_});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "KOLVANE Dispatcher installed.\n");
    EXPECT_EQ(testutil::read_file(unit()), golden(c.golden));
    // Only the automatic type is enabled; the other two just make systemd read the new unit.
    EXPECT_EQ(calls(), c.calls);
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "var/log/kolvane"));
    EXPECT_EQ(systemd_verify(unit()), "");
  }
}

TEST(UnitText, ForTheRealRoot) {
  UnitSettings s;
  s.exec_path = "/usr/sbin/kolvane";
  s.config_path = "/etc/kolvane/kolvane.ini";
  s.start_type = START_AUTOMATIC;
  s.log_dir = "/var/log/kolvane";
  const std::string text = testutil::read_file(kGolden + "kolvane-root.service");
  // The text is compared before the program's path is exchanged, so the golden file is checked
  // with the real path.
  EXPECT_EQ(unit_text(s), text);
  // systemd accepts it; the checker wants the program to exist, so the
  // built one stands in for /usr/sbin/kolvane.
  testutil::TempRoot root;
  const std::string file = root / "kolvane.service";
  testutil::write_file(file, replace_all(text, s.exec_path, kKolvane));
  EXPECT_EQ(systemd_verify(file), "");
}

// The log folder goes into the unit's writable paths only when it is a
// folder of its own, and as one entry even with a blank in its name.
TEST(UnitText, LogFolderIsRefusedUnlessItIsAFolderOfItsOwn) {
  testutil::TempRoot root;
  const struct {
    std::string logfile;
    // A leading "-" tells systemd to ignore a path that does not exist. With a blank in the name
    // the quotes enclose the "-" too, or the entry would be split in two.
    std::string entry;  // in ReadWritePaths; "" when refused
  } cases[] = {
      {"kolvane.log", ""},
      {"/k.log", ""},
      {"C:\\x\\k.log", ""},
      {"/var/log/my logs/k.log", "\"-/var/log/my logs\""},
      {"/var/log/kolvane/k.log", "-/var/log/kolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logfile);
    testutil::write_file(root / "k.ini", "[kolvane]\nlogfile=" + c.logfile + "\n");
    std::string refused;
    UnitSettings s;
    s.exec_path = "/usr/sbin/kolvane";
    s.log_dir = configured_log_dir(root / "k.ini", &refused);
    // Exactly one of the two is expected: a folder for the unit, or a reason for the refusal.
    EXPECT_EQ(refused.empty(), !c.entry.empty()) << refused;
    if (!refused.empty()) {
      EXPECT_NE(refused.find("logfile=" + c.logfile), std::string::npos) << refused;
    }
    std::string text = unit_text(s);
    // Cuts out the one line. If the key were missing, substr() would throw and the test would
    // fail.
    std::string line = text.substr(text.find("ReadWritePaths="));
    line = line.substr(0, line.find('\n'));
    // The first two entries are there in each case; a refused folder adds nothing, not even a
    // trailing blank.
    EXPECT_EQ(line, "ReadWritePaths=-/var/crash -/run/tuvaro" + (c.entry.empty() ? "" : " " + c.entry));
  }
}

TEST_F(Install, WithoutStartTypeOrConfigurationAndUnderAnotherName) {
  Run r = kolvane({"-install", "MySvc"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Note: start-type is undefined or misspelled, using MANUAL\nKOLVANE Dispatcher installed.\n");
  std::string text = testutil::read_file(unit("MySvc"));
  // The newline directly after the path shows that no configuration argument was written, as none
  // was given.
  EXPECT_NE(text.find("ExecStart=" + kKolvane + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# Start type: manual"), std::string::npos);
  // The default configuration names no log folder.
  EXPECT_NE(text.find("ReadWritePaths=-" + root_.path() + "/var/lib/kolvane -" + root_.path() + "/var/crash -" +
                      root_.path() + "/run/kolvane -" + root_.path() + "/run/tuvaro\n"),
            std::string::npos)
      << text;

  // With no prepared states the script answers "inactive", so removal has nothing to stop and ends
  // with 0.
  r = kolvane({"-remove", "MySvc"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(std::filesystem::exists(unit("MySvc")));
}

TEST_F(Install, TwiceKeepsTheFirstUnit) {
  // "-install" is examined before "-remove".
  ASSERT_EQ(kolvane({"-remove", "-install", "-automatic", "-conf", ini_}).code, 0);
  std::string first = testutil::read_file(unit());
  // The second call asks for another start type, so an overwritten unit would differ from the
  // first.
  Run r = kolvane({"-install", "-disabled"});
  EXPECT_EQ(r.code, 2);
  // 0x11 is 17, EEXIST.
  EXPECT_EQ(r.out, "CreateService failed - File exists (0x11)\n");
  EXPECT_EQ(testutil::read_file(unit()), first);
  // The refused attempt must not leave a temporary file beside the unit either.
  EXPECT_EQ(unit_dir_entries(), std::vector<std::string>{"kolvane.service"});
}

TEST_F(Install, FailuresLeaveNothingBehind) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> prefix;  // runs the program as another user
    int code;
    std::string out;
  } cases[] = {
      {{"-install", "../evil", "-manual"}, {}, 2, "CreateService failed - Invalid argument (0x16)\n"},
      {{"-install", "-automatic"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 3,
       "OpenSCManager failed - Permission denied (0xd)\n"},
  };
  // Made beforehand because a refused install may not create it, and unit_dir_entries() needs it.
  std::filesystem::create_directories(root_ / "etc/systemd/system");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Run r = kolvane(c.args, c.prefix);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(unit_dir_entries().empty());
    EXPECT_EQ(calls(), "");
  }
  // enable refused: the unit goes again.
  testutil::write_file(root_ / "fail-enable", "");
  Run r = kolvane({"-install", "-automatic"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "CreateService failed - " + systemctl_ + " enable ended with status 1\n");
  EXPECT_TRUE(unit_dir_entries().empty());
  // The first reload makes the unit known so that it can be enabled; the second follows its
  // deletion, so that systemd forgets it.
  EXPECT_EQ(calls(), "daemon-reload\nenable kolvane.service\ndaemon-reload\n");
}

// Each "show" takes one line from the prepared states, so their number and order decide how far
// the wait for the stop goes. The stop is requested with --no-block and returns at once, which is
// why the state is asked for again afterwards.
TEST_F(Install, RemoveStopsDisablesAndDeletes) {
  const std::string show = "show --property=ActiveState --value kolvane.service\n";
  const struct {
    const char* states;  // answers to "show" in order
    int code;
    std::string out;
    std::string calls;
  } cases[] = {
      {"inactive\n", 0, "KOLVANE Dispatcher removed.\n", show + "disable kolvane.service\ndaemon-reload\n"},
      {"active\ndeactivating\ndeactivating\ninactive\n", 0,
       "Stopping KOLVANE Dispatcher...\nKOLVANE Dispatcher stopped.\nKOLVANE Dispatcher removed.\n",
       show + "stop --no-block kolvane.service\n" + show + show + show + "disable kolvane.service\ndaemon-reload\n"},
      {"active\nactive\n", 1, "Stopping KOLVANE Dispatcher.\nKOLVANE Dispatcher failed to stop.\nKOLVANE Dispatcher removed.\n",
       show + "stop --no-block kolvane.service\n" + show + "disable kolvane.service\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states);
    ASSERT_EQ(kolvane({"-install", "-manual"}).code, 0);
    // Drops the calls made by the installation, so that the record covers the removal alone.
    std::filesystem::remove(root_ / "systemctl.log");
    testutil::write_file(root_ / "states", c.states);
    Run r = kolvane({"-remove"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_TRUE(unit_dir_entries().empty());
  }
}

TEST_F(Install, RemoveFailures) {
  // Nothing is installed yet, so the unit file is missing: ENOENT, 2.
  Run r = kolvane({"-remove"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "OpenService failed - No such file or directory (0x2)\n");

  ASSERT_EQ(kolvane({"-install", "-manual"}).code, 0);
  std::filesystem::remove(root_ / "systemctl.log");
  r = kolvane({"-remove"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "OpenSCManager failed - Permission denied (0xd)\n");
  // Without rights the removal must end before its first step: the unit is still there and
  // systemctl was not even asked for the state.
  EXPECT_TRUE(std::filesystem::exists(unit()));
  EXPECT_EQ(calls(), "");
}

}  // namespace
