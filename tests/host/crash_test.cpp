// Crashes of the dispatcher: the test build of kolvane faults on request once
// it runs; the log lines, the crash report and the end by the signal are
// checked.
#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include "dispatcher/host/crash_dump.h"

#include "driver/daemon/tuvaro_fixture.h"
#include "kolvane_version.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

// This binary's main() turns KOLVANE_TEST_FAULT into a hook that is called once the dispatcher has
// started, so the fault comes from inside a running dispatcher.
const std::string kKolvane = std::string(KOLVANE_BIN_DIR) + "/testhooks/kolvane";

// Each test gets its own root, driver and configuration. run_faulting() passes the wanted fault to
// a child process through the environment and waits for its end; afterwards the test reads log_
// and dump_files() to see what the dying process left.
class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("KOLVANE_TEST_FAULT_IN_REPORT");
    // Under AddressSanitizer the program's own crash handler is the one
    // tested, not the sanitizer's.
    std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    // Options from the caller stay in front and ours follow, because the sanitizer lets the later
    // of two equal flags win: "handle_segv=1" becomes "handle_segv=1:handle_segv=0:...", which
    // ends as 0.
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    // No core files from the faults we cause.
    struct rlimit none{0, 0};
    // The child inherits the limit. The hard limit drops to 0 as well, so a test process without
    // privileges cannot raise it again.
    setrlimit(RLIMIT_CORE, &none);
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\npriority=idle\n");
    ASSERT_TRUE(tuvaro_.start());
  }
  // The variables live in the test process itself, so a child started by a later test would
  // inherit them and fault too.
  void TearDown() override {
    ::unsetenv("KOLVANE_TEST_FAULT");
    ::unsetenv("KOLVANE_TEST_FAULT_IN_REPORT");
  }

  // Runs the dispatcher in console mode until it faults; returns its end.
  int run_faulting(const char* fault) {
    ::setenv("KOLVANE_TEST_FAULT", fault, 1);
    testutil::ChildProcess p({kKolvane, "-console", "-conf", ini_});
    // End of input does not stop a console run, so the fault is what ends it and not a key read
    // from the test's own input.
    p.close_stdin();
    // Kept beyond the life of p because the name of the report contains the process ID.
    pid_ = p.pid();
    // The tests expect 128 plus the signal number for a child ended by a signal, for example 139
    // for SIGSEGV (11).
    return p.wait();
  }

  // Gives bare names in directory order, not sorted. A folder that cannot be opened gives an empty
  // list, just as an empty folder does.
  std::vector<std::string> dump_files() {
    std::vector<std::string> names;
    if (DIR* d = opendir(dump_dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  // root_ must stay the first member: the driver and the paths below are initialised from it in
  // order of declaration, and it is destroyed after them.
  testutil::TempRoot root_;
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
  std::string dump_dir_ = root_ / "var/crash/kolvane.dmp";
  pid_t pid_ = 0;
};

// One fresh process per signal. The log proves the handler ran through to its end, the exit status
// that the signal was still what ended the process.
TEST_F(Crash, EachCrashSignalIsLoggedReportedAndRaisedAgain) {
  const struct {
    const char* fault;
    int sig;
    const char* name;
  } cases[] = {{"segv", SIGSEGV, "SIGSEGV"},
               {"bus", SIGBUS, "SIGBUS"},
               {"ill", SIGILL, "SIGILL"},
               {"fpe", SIGFPE, "SIGFPE"},
               {"abrt", SIGABRT, "SIGABRT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Both leftovers of the previous case must go, or its log lines could satisfy the search and
    // its report would spoil the count of one.
    std::filesystem::remove_all(dump_dir_);
    std::filesystem::remove(log_);
    EXPECT_EQ(run_faulting(c.fault), 128 + c.sig);

    std::string log = testutil::read_file(log_);
    char code[16];
    // The log shows the signal number as eight hexadecimal digits: SIGSEGV, 11, is 0000000B.
    std::snprintf(code, sizeof code, "%08X", c.sig);
    std::smatch m;
    const std::string ts = R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] ERROR :)";
    const std::string hex = "[0-9A-F]{16}";
    // Each line's pattern ends in a newline and the next starts with the timestamp, so the lines
    // must follow one another directly in this order. The groups are the address, the report's
    // path and RIP; the assertion stops the test before they are used unmatched.
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(ts + R"(\*\*\*\*\*  Exception )" + code + " at address ([0-9A-F]{8,16}) \\*\\*\\*\\*\\*\n" + ts +
                   "Minidump will be stored in (" + dump_dir_ + "/[^\n]+)\n" + ts + "kolvane version " +
                   KOLVANE_VERSION_TEXT + "\n" + ts + "Registers: \n" + ts + "RAX=" + hex + " RBX=" + hex + " RCX=" +
                   hex + " RDX=" + hex + "\n" + ts + "RSI=" + hex + " RDI=" + hex + " RBP=" + hex + " RSP=" + hex +
                   "\n" + ts + "RIP=(" + hex + ")\n" + ts + "Dumping Done with result 0\n")))
        << log;
    std::string address = m[1], file = m[2], rip = m[3];
    // The address may have 8 to 16 digits while RIP has 16, so they are compared as numbers. The
    // logged address is that of the faulting instruction, not of the memory it touched.
    EXPECT_EQ(std::stoull(address, nullptr, 16), std::stoull(rip, nullptr, 16));

    // One report, named <module>-<version>-<yyyymmdd>-<hhmmss>-<pid>-<tid>.dmp.
    std::vector<std::string> files = dump_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dump_dir_ + "/" + files[0], file);
    // The process ID ties the report to the child just run; the thread ID may be any number.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(std::string("kolvane-") + KOLVANE_VERSION_TEXT +
                                                      R"(-\d{8}-\d{6}-)" + std::to_string(pid_) + R"(-\d+\.dmp)")))
        << files[0];

    std::string report = testutil::read_file(file);
    // RIP must be the value from the log, so both describe the same fault. The last part is the
    // program's own path at the end of a line, as the memory map shows it.
    for (const std::string& part : {"\nSignal: " + std::to_string(c.sig) + " (" + c.name + ")",
                                    std::string("\nFault address: 0x"), "RIP=" + rip, std::string("R15="),
                                    std::string("\nBacktrace:\n"), std::string("\nMemory map:\n"),
                                    std::string("/testhooks/kolvane\n")})
      EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
}

// The two faults differ on purpose: SIGFPE starts the report and the hook then writes through
// null. An end by SIGSEGV, 139 and not 136, shows that the second fault ended the process.
TEST_F(Crash, FaultInsideTheReportEndsTheProcessWithoutASecondReport) {
  ::setenv("KOLVANE_TEST_FAULT_IN_REPORT", "1", 1);
  EXPECT_EQ(run_faulting("fpe"), 128 + SIGSEGV);
  std::string log = testutil::read_file(log_);
  EXPECT_EQ(testutil::count_of(log, "Exception "), 1u) << log;
  EXPECT_EQ(testutil::count_of(log, "RIP="), 1u) << log;
  // The registers were logged once but the closing line is missing, so the second fault struck
  // between the two.
  EXPECT_EQ(testutil::count_of(log, "Dumping Done"), 0u) << log;
}

TEST_F(Crash, ReportThatCannotBeCreatedIsLoggedAndRegistersStillAre) {
  std::filesystem::create_directories(root_ / "var");
  // A plain file where a parent folder belongs makes the report folder impossible to create, even
  // for root. The error is ENOTDIR, the 20 in the expected line.
  testutil::write_file(root_ / "var/crash", "not a folder");
  EXPECT_EQ(run_faulting("segv"), 128 + SIGSEGV);
  std::string log = testutil::read_file(log_);
  for (const char* part : {"ERROR :Couldn't open handle for the dump file, GLE=20\n", "ERROR :Registers: \n",
                           "ERROR :RIP=", "ERROR :Unable to write dump file. Dump file handle is invalid\n"})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  EXPECT_EQ(log.find("Minidump will be stored"), std::string::npos);
}

// A report folder that is not this user's own real folder is refused: nothing
// is written through it, one line says why.
TEST_F(Crash, ForeignOrLinkedReportFolderIsRefused) {
  // Giving a folder to another user takes root, hence the skip.
  struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  const std::string elsewhere = root_ / "elsewhere";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"owned by another user",
       [&] {
         std::filesystem::create_directories(dump_dir_);
         ASSERT_EQ(::chown(dump_dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "belongs to user"},
      {"a symbolic link",
       [&] {
         std::filesystem::create_directories(root_ / "var/crash");
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, dump_dir_);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For a link, remove_all deletes the link and not its target, so the target folder is cleared
    // separately. Both must be gone before plant() builds the next case.
    std::filesystem::remove_all(dump_dir_);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::remove(log_);
    c.plant();
    EXPECT_EQ(run_faulting("segv"), 128 + SIGSEGV);
    std::string log = testutil::read_file(log_);
    EXPECT_EQ(testutil::count_of(log, "Crash report folder refused: " + dump_dir_ + " "), 1u) << log;
    EXPECT_EQ(testutil::count_of(log, c.why), 1u) << log;
    EXPECT_NE(log.find("Unable to write dump file"), std::string::npos) << log;
    EXPECT_EQ(log.find("Minidump will be stored"), std::string::npos) << log;
    // In the link case this looks through the link into the target folder.
    EXPECT_TRUE(dump_files().empty());
    // The first case never creates this folder, so its absence counts as untouched.
    EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
  }
}

// The folder is made private; a link planted at a report's name is neither
// followed nor truncated.
TEST(CrashFolder, PlantedLinkAtTheReportNameIsNotFollowed) {
  testutil::TempRoot root;
  const std::string dir = root / "reports", target = root / "precious";
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  ::chmod(dir.c_str(), 0777);
  testutil::write_file(target, "keep me");
  // The link has exactly the name that is asked for below, and its target exists, so following it
  // would reach a real file.
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/kolvane-1.dmp").c_str()), 0);
  std::string why;
  int fd = open_crash_folder(dir, &why);
  ASSERT_GE(fd, 0) << why;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder began as 0777, so 0700 shows that opening it also narrowed an existing folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(create_crash_report(fd, "kolvane-1.dmp"), -1);
  // errno must be checked directly after the failed call, before another call can change it.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testutil::read_file(target), "keep me");
  // A free name in the same folder works, so the refusal above was due to the name and not to the
  // folder.
  int report = create_crash_report(fd, "kolvane-2.dmp");
  ASSERT_GE(report, 0);
  ASSERT_EQ(::fstat(report, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(report);
  ::close(fd);
}

}  // namespace
