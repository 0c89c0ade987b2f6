#include "dispatcher/config/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include "dispatcher/config/config.h"
#include "dispatcher/config/text.h"
#include "support/small_tmpfs.h"
#include "support/test_util.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_reset_for_tests(); }
  void TearDown() override {
    log_reset_for_tests();
    config().read(root_ / "empty.ini");
  }
  // Loads a configuration whose log file is `log_` plus `extra` lines.
  void configure(const std::string& extra = "") {
    testutil::write_file(root_ / "k.ini", "[kolvane]\nlogfile=" + log_ + "\n" + extra);
    config().read(root_ / "k.ini");
    log_filters_init();
  }
  std::vector<std::string> lines() {
    log_close();
    auto all = text::split(testutil::read_file(log_), '\n');
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }
  testutil::TempRoot root_;
  std::string log_ = root_ / "k.log";
};

TEST_F(LogTest, LineShapeAndEscaping) {
  configure();
  log_write(LOG_LEVEL_SYSTEM, "Stopping devices...");
  log_write(LOG_LEVEL_WARN, "a\r\nb\tc\x1d\x1e\x1f\x7f\xff");
  log_write(9, "high");  // above 5 is UNDEF, but filtered by level 3
  log_set_level(9);
  log_write(9, "undef");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::regex shape(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] SYSTEM:Stopping devices\.\.\.)");
  EXPECT_TRUE(std::regex_match(l[0], shape)) << l[0];
  EXPECT_EQ(l[1].substr(26), "WARN  :a<13><10>b<9>c<29>\x1e\x1f\x7f\xff");
  EXPECT_EQ(l[2].substr(26), "UNDEF :undef");
}

TEST_F(LogTest, LevelsAndLongMessages) {
  configure();
  log_set_level(1);
  for (int level = 0; level <= 5; ++level) log_write(level, "level %d", level);
  log_set_level(3);
  log_write(LOG_LEVEL_NOTIFY, "%s", std::string(5000, 'z').c_str());
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(26), "ERROR :level 0");
  EXPECT_EQ(l[1].substr(26), "SYSTEM:level 1");
  EXPECT_EQ(l[2].size(), 26 + 7 + 1023u);
}

TEST_F(LogTest, FiltersSearchTheWholeLine) {
  configure("filter_log_1=Waiting\nmy_filter_log_x=NOTIFY:skip\n");
  log_write(LOG_LEVEL_NOTIFY, "Waiting for data");
  log_write(LOG_LEVEL_NOTIFY, "skip me");
  log_write(LOG_LEVEL_WARN, "skip me");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].substr(26), "WARN  :skip me");

  configure("filter_log_empty=\n");
  log_write(LOG_LEVEL_ERROR, "anything");
  EXPECT_EQ(lines().size(), 1u);  // nothing added
}

TEST_F(LogTest, NoFileNoOutput) {
  testutil::write_file(root_ / "k.ini", "[kolvane]\n");
  config().read(root_ / "k.ini");
  log_set_console(true);
  testing::internal::CaptureStdout();
  log_write(LOG_LEVEL_ERROR, "text line");
  unsigned char bytes[3] = {1, 2, 3};
  log_dump(LOG_LEVEL_ERROR, bytes, 3, "title");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, log_dump_text(bytes, 3));  // dumps still reach the console
}

// A log name that is a FIFO (or a device) must neither block the writer,
// which holds the log lock, nor receive lines: only regular files are logs.
TEST_F(LogTest, NonRegularFileIsRefusedWithoutBlocking) {
  const std::string fifo = root_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testutil::write_file(root_ / "k.ini", "[kolvane]\nlogfile=" + fifo + "\n");
  config().read(root_ / "k.ini");
  std::vector<std::pair<std::string, std::string>> reports;
  log_set_open_failure_hook([&](const std::string& name, const std::string& reason) {
    reports.emplace_back(name, reason);
  });

  // No reader yet: an open for writing that waits for one never returns.
  auto writer = std::async(std::launch::async, [] { log_write(LOG_LEVEL_ERROR, "into the fifo"); });
  bool returned = writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // let it go
  writer.wait();
  ASSERT_TRUE(returned) << "log_write blocked on a FIFO";

  // With a reader the open would succeed; the FIFO still gets nothing.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  log_write(LOG_LEVEL_ERROR, "again");
  char c;
  EXPECT_EQ(::read(reader, &c, 1), 0);  // nothing written, and no writer keeps it open
  ::close(reader);

  ASSERT_EQ(reports.size(), 1u);  // told once, not per line
  EXPECT_EQ(reports[0].first, fifo);
}

TEST_F(LogTest, UnopenableLogIsReportedOnceWithTheReason) {
  const std::string bad = root_ / "no/such/dir/k.log";
  testutil::write_file(root_ / "k.ini", "[kolvane]\nlogfile=" + bad + "\n");
  config().read(root_ / "k.ini");
  std::vector<std::pair<std::string, std::string>> reports;
  log_set_open_failure_hook([&](const std::string& name, const std::string& reason) {
    reports.emplace_back(name, reason);
    log_write(LOG_LEVEL_ERROR, "the hook may log");  // called outside the lock
  });
  log_write(LOG_LEVEL_ERROR, "one");
  log_dump(LOG_LEVEL_ERROR, "ab", 2, "two");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(bad, std::string(std::strerror(ENOENT))));
}

// A full disk under the log: each change is told once (not per lost line),
// the first line that gets through again is preceded by one that marks the
// gap, and no line is left cut in two. Buffered, flushed and closed writes.
TEST_F(LogTest, FullDiskIsToldOnceAndLoggingResumesWithWholeLines) {
  for (const char* options : {"", "flush", "force_close"}) {
    SCOPED_TRACE(std::string("logoptions=") + options);
    log_reset_for_tests();
    testutil::SmallTmpfs fs(root_ / (std::string("fs") + options), 64 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
    log_ = fs / "k.log";
    configure();
    log_options(options);
    std::vector<LogWriteState> told;
    log_set_write_state_hook([&](const LogWriteState& st) { told.push_back(st); });
    const std::string filler(90, 'x');
    log_write(LOG_LEVEL_ERROR, "before");
    log_close();  // on disk before the disk fills (stdio would still hold it)
    ASSERT_TRUE(fs.fill());
    for (int i = 0; i < 200; ++i) log_write(LOG_LEVEL_ERROR, "lost %03d %s", i, filler.c_str());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].failing);
    EXPECT_EQ(told[0].name, log_);
    EXPECT_EQ(told[0].reason, std::strerror(ENOSPC));

    fs.release();
    log_write(LOG_LEVEL_ERROR, "after 1");
    log_write(LOG_LEVEL_ERROR, "after 2");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1].failing);

    auto l = lines();
    ASSERT_GE(l.size(), 4u);
    std::regex whole(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] (ERROR |WARN  ):[^\[]*)");
    for (const auto& line : l) EXPECT_TRUE(std::regex_match(line, whole)) << "cut line: " << line;
    EXPECT_EQ(l[0].substr(26), "ERROR :before");
    EXPECT_EQ(l[l.size() - 3].substr(26),
              std::string("WARN  :Log lines were lost: the log file could not be written (") + std::strerror(ENOSPC) + ")");
    EXPECT_EQ(l[l.size() - 2].substr(26), "ERROR :after 1");
    EXPECT_EQ(l[l.size() - 1].substr(26), "ERROR :after 2");
    log_close();
  }
}

// A run killed between two writes of one line leaves it cut; the next run's
// first line starts on a line of its own.
TEST_F(LogTest, ACutLastLineIsEndedBeforeTheNextLine) {
  testutil::write_file(log_, "[12/14/2026 20:00:00.000] ERROR :cut sh");
  configure();
  log_write(LOG_LEVEL_ERROR, "next");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[12/14/2026 20:00:00.000] ERROR :cut sh");
  EXPECT_EQ(l[1].substr(26), "ERROR :next");
}

TEST_F(LogTest, Options) {
  configure();
  log_options("FLUSH,force_close");
  log_write(LOG_LEVEL_ERROR, "one");
  // Closed after the line: the file can be removed and is created again.
  std::remove(log_.c_str());
  log_write(LOG_LEVEL_ERROR, "two");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].substr(26), "ERROR :two");
}

TEST_F(LogTest, OptionsKeepBlanksInItems) {
  configure();
  log_options("flush, force_close");  // " force_close" is not an option
  log_write(LOG_LEVEL_ERROR, "one");
  // Still open (not closed after the line) but flushed: visible on disk.
  EXPECT_NE(testutil::read_file(log_).find("ERROR :one"), std::string::npos);
  std::remove(log_.c_str());
  log_write(LOG_LEVEL_ERROR, "two");  // goes to the unlinked, still open file
  EXPECT_EQ(testutil::read_file(log_), "");
}

TEST_F(LogTest, RotationWritesBannerFirst) {
  configure();
  testutil::write_file(log_ + ".bak", "old backup");
  log_set_max_size(1000);
  log_set_rotation_hook([] { log_write(LOG_LEVEL_SYSTEM, "banner line"); });
  while (testutil::read_file(log_).size() <= 1000) {
    log_write(LOG_LEVEL_ERROR, "filler %s", std::string(40, 'f').c_str());
    log_close();
  }
  std::string before = testutil::read_file(log_);
  log_write(LOG_LEVEL_ERROR, "the trigger");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(26), "SYSTEM:Logfile rotated");
  EXPECT_EQ(l[1].substr(26), "SYSTEM:banner line");
  EXPECT_EQ(l[2].substr(26), "ERROR :the trigger");
  EXPECT_EQ(testutil::read_file(log_ + ".bak"), before);
}

TEST_F(LogTest, TinyLimitDoesNotRotateDuringRotation) {
  configure();
  log_set_max_size(1);
  log_set_rotation_hook([] {
    for (int i = 0; i < 5; ++i) log_write(LOG_LEVEL_SYSTEM, "banner %d", i);
  });
  log_write(LOG_LEVEL_ERROR, "a");
  log_write(LOG_LEVEL_ERROR, "b");
  auto l = lines();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0].substr(26), "SYSTEM:Logfile rotated");
  EXPECT_EQ(l[6].substr(26), "ERROR :b");
}

TEST_F(LogTest, DumpRows) {
  configure();
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0x41 + i);
  data[1] = 0x00;
  data[2] = 0x7f;
  std::string dump = log_dump_text(data, 20);
  auto rows = text::split(dump, '\n');
  ASSERT_EQ(rows.size(), 3u);  // two rows and the empty text after the last LF
  EXPECT_EQ(rows[0].size(), 79u);
  EXPECT_EQ(rows[1].size(), 79u);
  EXPECT_EQ(rows[0],
            "0000000000: 41 00 7f 44 45 46 47 48 | 49 4a 4b 4c 4d 4e 4f 50  A..DEFGHIJKLMNOP");
  EXPECT_EQ(rows[1],
            "0000000010: 51 52 53 54             |                          QRST            ");
  EXPECT_EQ(log_dump_text(data, 0), "");

  log_dump(LOG_LEVEL_NOTIFY, data, 20, "Title %d", 7);
  log_close();
  std::string file = testutil::read_file(log_);
  EXPECT_NE(file.find("NOTIFY:Title 7\n" + dump), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
  configure();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_write(LOG_LEVEL_ERROR, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  auto l = lines();
  ASSERT_EQ(l.size(), 800u);
  std::regex shape(R"(.*ERROR :thread \d line \d+)");
  for (const auto& line : l) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
