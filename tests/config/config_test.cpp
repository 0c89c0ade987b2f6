#include "dispatcher/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>

#include "platform/paths.h"
#include "support/test_util.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  c_config load(const std::string& content) {
    std::string path = root_ / "k.ini";
    testutil::write_file(path, content);
    c_config cfg;
    EXPECT_EQ(cfg.read(path), 0);
    return cfg;
  }
  testutil::TempRoot root_;
};

TEST_F(ConfigTest, FirstOccurrenceWinsAndSkippedLines) {
  c_config cfg = load(
      "[kolvane]\r\n"
      "log_level=1\r\n"
      "log_level=4\r\n"
      "#max_log_size=4\r\n"
      "just_a_key\r\n"
      "=novalue\r\n"
      " spaced = v a l \r\n"
      "[1]\n"
      "hid_vid=0x0745\n");
  EXPECT_EQ(cfg.get_int("kolvane", "log_level"), 1);
  std::string out = "unchanged";
  EXPECT_EQ(cfg.get("kolvane", "#max_log_size", out), -1);
  EXPECT_EQ(cfg.get("kolvane", "just_a_key", out), -1);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(cfg.get_string("kolvane", "spaced"), "v a l");
  EXPECT_EQ(cfg.get_string("1", "hid_vid"), "0x0745");
  EXPECT_EQ(cfg.section_names(), (std::vector<std::string>{"kolvane", "1"}));
}

TEST_F(ConfigTest, SectionAndKeyNamesAreCaseSensitive) {
  c_config cfg = load("[Kolvane]\nlog_level=1\nLog_Level=2\n");
  EXPECT_FALSE(cfg.has_section("kolvane"));
  EXPECT_EQ(cfg.get_int("kolvane", "log_level"), 0);
  EXPECT_EQ(cfg.get_int("Kolvane", "log_level"), 1);
  EXPECT_EQ(cfg.get_int("Kolvane", "Log_Level"), 2);
}

TEST_F(ConfigTest, GetBoolAndGetInt) {
  c_config cfg = load("[s]\na=TRUE\nb=yes\nc=0\nd=Off\ne=1\nf=4x\ng=abc\n");
  EXPECT_TRUE(cfg.get_bool("s", "a", false));
  EXPECT_FALSE(cfg.get_bool("s", "b", false));
  EXPECT_TRUE(cfg.get_bool("s", "b", true));
  EXPECT_FALSE(cfg.get_bool("s", "c", true));
  EXPECT_FALSE(cfg.get_bool("s", "d", true));
  EXPECT_TRUE(cfg.get_bool("s", "e", false));
  EXPECT_TRUE(cfg.get_bool("s", "missing", true));
  EXPECT_EQ(cfg.get_int("s", "f"), 4);
  EXPECT_EQ(cfg.get_int("s", "g"), 0);
}

TEST_F(ConfigTest, GetSectionIsInKeyOrder) {
  c_config cfg = load("[s]\nzeta=1\nalpha=2\nMid=3\n[s2]\nx=1\n");
  auto entries = cfg.get_section("s");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Mid");
  EXPECT_EQ(entries[1].first, "alpha");
  EXPECT_EQ(entries[2].first, "zeta");
}

TEST_F(ConfigTest, SectionLongerThanBufferLosesTail) {
  std::string content = "[1]\n";
  // 40 entries of 31 bytes ("key_NN=" + 23 'v' + NUL) exceed the 1024-byte buffer.
  for (int i = 0; i < 40; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key_%02d", i);
    content += std::string(key) + "=" + std::string(23, 'v') + "\n";
  }
  c_config cfg = load(content);
  EXPECT_EQ(cfg.get_string("1", "key_00"), std::string(23, 'v'));
  EXPECT_EQ(cfg.get_string("1", "key_31"), std::string(23, 'v'));  // 32*31 = 992 bytes fit
  EXPECT_EQ(cfg.get_string("1", "key_32"), "");
  EXPECT_EQ(cfg.get_section("1").size(), 32u);
}

TEST_F(ConfigTest, SectionNamesPastTheBufferAreNotRead) {
  std::string content;
  for (int i = 0; i < 300; ++i) content += "[" + std::to_string(1000 + i) + "]\nk=v\n";
  c_config cfg = load(content);
  // Each name takes 5 bytes with its NUL.
  EXPECT_EQ(cfg.section_names().size(), 1022u / 5);
  EXPECT_EQ(cfg.get_string("1000", "k"), "v");
  EXPECT_EQ(cfg.get_string("1203", "k"), "v");
  EXPECT_EQ(cfg.get_string("1204", "k"), "");
}

TEST_F(ConfigTest, MissingBinaryAndHugeFilesReadAsEmptyOrSafely) {
  c_config missing;
  EXPECT_EQ(missing.read(root_ / "nope/absent.ini"), 0);
  EXPECT_TRUE(missing.section_names().empty());
  EXPECT_EQ(missing.path(), root_ / "nope/absent.ini");

  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  binary += "\n[kolvane]\nlog_level=2\n" + std::string(200000, 'x') + "=y\n";
  c_config cfg = load(binary);
  EXPECT_EQ(cfg.get_int("kolvane", "log_level"), 2);

  c_config dir;
  EXPECT_EQ(dir.read(root_.path()), 0);  // a directory is not a file
  EXPECT_TRUE(dir.section_names().empty());
}

TEST_F(ConfigTest, RepeatedHeaderContinuesTheSectionWithoutRegardToCase) {
  c_config cfg = load("stray=1\n[kolvane]\na=1\n[other]\nx=1\n[ KOLVANE ]\nb=2\na=3\n[]\nlost=1\n[kolvane\nc=4");
  EXPECT_EQ(cfg.section_names(), (std::vector<std::string>{"kolvane", "other"}));
  EXPECT_EQ(cfg.get_string("kolvane", "a"), "1");
  EXPECT_EQ(cfg.get_string("kolvane", "b"), "2");
  EXPECT_EQ(cfg.get_string("kolvane", "c"), "4");  // header without "]", last line without a line feed
  EXPECT_EQ(cfg.get_string("", "lost"), "");
  EXPECT_EQ(cfg.get_section("kolvane").size(), 3u);
}

TEST_F(ConfigTest, OverlongLinesEndTheirSectionOrAreNoName) {
  std::string huge(100000, 'k');
  c_config cfg = load("[a]\nx=1\n" + huge + "=v\ny=2\n[" + huge + "\nz=1\n[b]\nw=1\n");
  EXPECT_EQ(cfg.get_string("a", "x"), "1");
  EXPECT_EQ(cfg.get_string("a", "y"), "");  // the buffer ended at the long line
  // A name that long never fits the name buffer: no later section is read.
  EXPECT_EQ(cfg.section_names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(cfg.get_string("b", "w"), "");

  c_config padded = load("[c]   " + std::string(100000, ' ') + "\r\nk=v" + std::string(70000, '\t') + "\n");
  EXPECT_EQ(padded.get_string("c", "k"), "v");
}

// A log passed by mistake as the configuration (every line a section header)
// or a generated file with many sections: loading stays linear in the file's
// size, and what it holds stays bounded by what the profile buffers keep.
TEST_F(ConfigTest, LargeFilesLoadQuicklyWithBoundedMemory) {
  using Clock = std::chrono::steady_clock;
  const std::string log = root_ / "kolvane.log";
  {
    std::ofstream out(log);
    size_t written = 0;
    for (unsigned n = 0; written < (8u << 20); ++n) {
      std::string line = "[12/14/2026 16:47:" + std::to_string(n % 60) + "." + std::to_string(n % 1000) +
                         "] NOTIFY:HidThread[" + std::to_string(n) + "]: read 64 bytes\n";
      out << line;
      written += line.size();
    }
  }
  struct rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  c_config wrong;
  wrong.read(log);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(wrong.section_names().empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The file is 8 MiB; a loader that keeps it whole needs at least that much.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "KiB";
#endif

  const std::string sections = root_ / "sections.ini";
  {
    std::ofstream out(sections);
    for (int i = 1; i <= 40000; ++i) out << '[' << i << "]\ncreate_always=on\n";
  }
  t0 = Clock::now();
  c_config many;
  many.read(sections);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(many.get_string("1", "create_always"), "on");
}

TEST_F(ConfigTest, LocationRule) {
  // A path with a directory part is used as given, quotes removed.
  std::string path = root_ / "a.ini";
  testutil::write_file(path, "[kolvane]\nlog_level=2\n");
  c_config quoted;
  quoted.read("\"" + path + "\"");
  EXPECT_EQ(quoted.path(), path);
  EXPECT_EQ(quoted.get_int("kolvane", "log_level"), 2);

  // A bare name is looked for next to the program first.
  std::string beside = platform::self_exe_dir() + "/config_test_beside.ini";
  testutil::write_file(beside, "[kolvane]\nlog_level=5\n");
  c_config bare;
  bare.read("\"config_test_beside.ini\"");
  std::remove(beside.c_str());
  EXPECT_EQ(bare.path(), beside);
  EXPECT_EQ(bare.get_int("kolvane", "log_level"), 5);

  // Not found there: the argument as it was given.
  c_config absent;
  absent.read("no_such_file_here.ini");
  EXPECT_EQ(absent.path(), "no_such_file_here.ini");

  // reload() reads the stored path again.
  testutil::write_file(path, "[kolvane]\nlog_level=1\n");
  quoted.reload();
  EXPECT_EQ(quoted.get_int("kolvane", "log_level"), 1);
}

}  // namespace
