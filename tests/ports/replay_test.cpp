// The console replay: "r" feeds data/Chunk_NN.bin to the Newland scanner as
// if it had read it; any other key ends the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ports/ports_fixture.h"

namespace {

class Replay : public portstest::PortsTest {};

// One Newland input report: ID 2, length, data, more-flag at 63 clear.
std::string newland_report(const std::string& data) {
  std::string r(64, '\0');
  r[0] = 2;
  r[1] = static_cast<char>(data.size());
  r.replace(2, data.size(), data);
  return r;
}

TEST_F(Replay, EachKeyReplaysTheNextFileUntilNoneIsLeft) {
  plug("newland");
  std::filesystem::create_directories(root_ / "data");
  testutil::write_file(root_ / "data/Chunk_00.bin", newland_report("FIRST1"));
  testutil::write_file(root_ / "data/Chunk_01.bin", newland_report("SECOND2"));
  testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ +
                                 "\nlog_level=4\nlogoptions=flush\npriority=idle\n1=COM5\n"
                                 "[1]\nhid_vid=0x1eab\nhid_pid=0x1d06\nhardware=newland_bg\ncte_mode=on\n");
  // The files are looked for relative to the program's working folder.
  std::string here = std::filesystem::current_path();
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  kolvane_ = std::make_unique<testutil::ChildProcess>(
      std::vector<std::string>{KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini_});
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_TRUE(wait_log("is running.", std::chrono::seconds(30))) << log();

  // The scanner's framing replaces the scan's first and last byte by STX and ETX.
  const std::string first = "HIDDEV->COM5:\"<02>IRST<03>\"", second = "HIDDEV->COM5:\"<02>ECOND<03>\"";
  kolvane_->write_stdin("r");
  EXPECT_TRUE(wait_log(first)) << log();
  kolvane_->write_stdin("r");
  EXPECT_TRUE(wait_log(second)) << log();
  EXPECT_FALSE(log_has("Unable to open inp. file"));
  kolvane_->write_stdin("r");
  EXPECT_TRUE(wait_log("SYSTEM:Unable to open inp. file")) << log();
  EXPECT_LT(log().find(first), log().find(second));

  kolvane_->write_stdin("x");
  EXPECT_EQ(kolvane_->wait(std::chrono::seconds(60)), 0);
  kolvane_.reset();
  EXPECT_TRUE(log_has("***** KOLVANE [console-mode] end")) << log();
}

}  // namespace
