/*
 * Feeds configuration texts to the checker and compares its exit code and its reported lines. Most
 * tests call config_check() directly through check_text(), which writes the text to a temporary
 * file and captures the report in memory. The shipped files and a missing file go through the
 * built program instead, so its option handling and exit status are covered as well.
 */
#include "dispatcher/host/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/test_util.h"

namespace {

// Runs the check on `ini` written to a file of `root`; returns the exit code
// and fills `out` with what it reported.
int check_text(const testutil::TempRoot& root, const std::string& ini, std::string& out) {
  // Every call overwrites the same file, so callers can build the expected "path:line:" prefix
  // from the root alone.
  const std::string path = root / "kolvane.ini";
  testutil::write_file(path, ini);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  const int rc = config_check(path, f);
  // The stream must be closed before buf and size are read, since only a flush or close brings
  // them up to date; the buffer then belongs to the caller, hence the free.
  std::fclose(f);
  out.assign(buf, size);
  std::free(buf);
  return rc;
}

// A clean frame the broken cases change one thing in.
const std::string kHead = "[kolvane]\nlogfile=/var/log/kolvane.log\n1=COM5\n[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";

std::string big_section() {
  std::string s = "[kolvane]\n1=COM5\n[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";
  for (int i = 0; i < 60; ++i) s += "plugin_args" + std::to_string(i) + "=abcdefgh\n";  // lines 6..65
  return s;
}

TEST(ConfigCheck, ReportsEachProblemWithItsLine) {
  testutil::TempRoot root;
  const std::string loose = root / "passphrase";
  testutil::write_file(loose, "ABCDEFGHI:12345678\n");
  ::chmod(loose.c_str(), 0644);
  struct Case {
    std::string ini;
    std::string line;  // expected "<line>: <text start>"
  } cases[] = {
      {kHead + "hid_vdi=0x2f4a\n", "7: unknown key \"hid_vdi\" in section [1]; nearest known key: \"hid_vid\""},
      {kHead + "UA_SPECIAL=On\n", "7: UA_SPECIAL=On is not read as on or off"},
      {"[kolvane]\nlog_level=4x\n", "2: log_level=4x is read as 4"},
      {"[kolvane]\nlog_level=9\n", "2: log_level=9 is out of range 0..5"},
      {"[kolvane]\n1=COM5\n[1]\nhid_vid=0x2f4a\nhid_pid=12\n", "5: hid_pid ID \"12\" has fewer than three characters"},
      {kHead + "[kolvane]\n", "7: section [kolvane] again"},
      {"[kolvane]\n1=COM5\n2=COM7\n[1]\n", "3: port list 2=COM7 names no section [2]"},
      {"[kolvane]\n1=COM5,COM6\n2=com6\n[1]\n[2]\nserial=/dev/ttyS0\n",
       "3: port com6 is served twice: already by the port list of line 2"},
      {kHead + "plugin=/nonexistent/libnone.so\n", "7: plug-in \"/nonexistent/libnone.so\" cannot be loaded"},
      {kHead + "passphrase_file=" + loose + "\n", "7: passphrase_file \"" + loose + "\" is readable by group or others"},
      {kHead + "passphrase=ABCDEFGHI:12345678\n", "7: inline passphrase in section [1]"},
      {"[Kolvane]\nlog_level=4\n", "1: unknown section [Kolvane] (nearest known: [kolvane])"},
      {kHead + "Log_Level=4\n", "7: unknown key \"Log_Level\" in section [1]"},
      {kHead + "[2]\nserial=/dev/ttyS1\n", "7: device section [2] has no port list 2= in [kolvane]"},
      {kHead + "create_always=yes\n", "7: create_always=yes is not one of on, off, true, false, 1, 0"},
      {"log_level=4\n" + kHead, "1: key \"log_level\" before any section: ignored"},
  };
  for (const Case& c : cases) {
    std::string out;
    const int rc = check_text(root, c.ini, out);
    EXPECT_EQ(rc, kCheckProblems) << c.ini << out;
    // A substring search lets a case give just the start of a message and tolerates further
    // reports on the same text.
    EXPECT_NE(out.find((root / "kolvane.ini") + ":" + c.line), std::string::npos) << "expected: " << c.line << "\n"
                                                                                    << out;
  }
}

// A section whose text passes the buffer is cut at the first line that does
// not fit, and the check names that line.
TEST(ConfigCheck, NamesTheFirstLineCutFromALongSection) {
  testutil::TempRoot root;
  std::string out;
  EXPECT_EQ(check_text(root, big_section(), out), kCheckProblems);
  // 1022 bytes: lines 4 and 5 take 12 + 15, each plugin_argsN=abcdefgh line 23 or 24.
  size_t used = 12 + 15;
  int line = 6;
  for (int i = 0;; ++i, ++line) {
    const size_t len = std::string("plugin_args" + std::to_string(i) + "=abcdefgh").size() + 1;
    if (used + len > 1022) break;
    used += len;
  }
  EXPECT_NE(out.find(":" + std::to_string(line) + ": section [1] passes the 1022-byte limit"), std::string::npos)
      << out;
  // Later entries are past the limit too, yet the section is reported once.
  EXPECT_EQ(testutil::count_of(out, "1022-byte limit"), 1u) << out;
}

TEST(ConfigCheck, ShippedConfigurationsAreClean) {
  for (const char* rel : {"/examples/kolvane.ini", "/packaging/kolvane.ini"}) {
    // Standard error is merged into the pipe, so the report is found whichever stream it goes to.
    std::string cmd = std::string(KOLVANE_BIN_DIR "/kolvane -check -conf " KOLVANE_SOURCE_DIR) + rel + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose() returns a wait status, so a normal exit is confirmed before the exit code is taken
    // from it.
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << rel;
    EXPECT_EQ(WEXITSTATUS(status), kCheckClean) << rel << "\n" << out;
    EXPECT_NE(out.find("no problems found"), std::string::npos) << out;
  }
}

TEST(ConfigCheck, UnreadableFileExitsTwo) {
  testutil::TempRoot root;
  std::string cmd = std::string(KOLVANE_BIN_DIR "/kolvane -check -conf ") + (root / "none.ini") + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kCheckUnreadable);
  std::string out;
  FILE* f = std::fopen("/dev/null", "w");
  EXPECT_EQ(config_check(root.path(), f), kCheckUnreadable);  // a directory is no file
  std::fclose(f);
}

}  // namespace
